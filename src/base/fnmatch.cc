#include "base/fnmatch.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace zelvo::base {

namespace {

struct Range {
  char32_t lo, hi;
};

struct Token {
  enum Kind { kLiteral, kAny, kStar, kSet };
  explicit Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
  Kind kind;
  char32_t ch;
  bool negated = false;
  std::vector<Range> ranges;  // kSet; empty: matches nothing (or anything when negated)
};

std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out += decode_utf8(s, i);
  return out;
}

// Builds the set for pat[start, end) (the text between "[" and "]"), the way
// Python's fnmatch.translate does: "-" right after "[" or "[!" is literal,
// ranges whose ends are out of order are dropped, a trailing "-" is literal.
Token make_set(const std::u32string& pat, std::size_t start, std::size_t end) {
  Token t(Token::kSet);
  std::size_t i = start;
  if (pat[i] == '!') {
    t.negated = true;
  }
  // Split at "-" into chunks; adjacent chunks are joined by a range.
  std::vector<std::u32string> chunks;
  std::size_t k = (pat[i] == '!') ? i + 2 : i + 1;
  for (;;) {
    std::size_t dash = std::u32string::npos;
    for (std::size_t q = k; q < end; ++q) {
      if (pat[q] == '-') {
        dash = q;
        break;
      }
    }
    if (dash == std::u32string::npos) break;
    chunks.push_back(pat.substr(i, dash - i));
    i = dash + 1;
    k = dash + 3;
  }
  std::u32string last = pat.substr(i, end - i);
  if (!last.empty()) chunks.push_back(last);
  else if (!chunks.empty()) chunks.back() += U'-';
  else chunks.push_back(last);
  for (std::size_t c = chunks.size() - 1; c > 0; --c) {
    if (chunks[c - 1].empty() || chunks[c].empty()) continue;
    if (chunks[c - 1].back() > chunks[c].front()) {
      chunks[c - 1] = chunks[c - 1].substr(0, chunks[c - 1].size() - 1) + chunks[c].substr(1);
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
    }
  }
  if (t.negated) {
    // The "!" sits at the front of the first chunk.
    if (!chunks.empty() && !chunks[0].empty() && chunks[0][0] == U'!') chunks[0].erase(0, 1);
  }
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::u32string& ch = chunks[c];
    for (std::size_t q = 0; q < ch.size(); ++q) {
      const bool range_start = c + 1 < chunks.size() && q + 1 == ch.size() && !chunks[c + 1].empty();
      const bool range_end = c > 0 && q == 0 && !chunks[c - 1].empty();
      if (range_end) continue;  // consumed as the end of the previous range
      if (range_start) t.ranges.push_back({ch[q], chunks[c + 1][0]});
      else t.ranges.push_back({ch[q], ch[q]});
    }
  }
  return t;
}

std::vector<Token> compile(std::string_view pattern) {
  const std::u32string pat = code_points(pattern);
  std::vector<Token> tokens;
  const std::size_t n = pat.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (tokens.empty() || tokens.back().kind != Token::kStar) tokens.emplace_back(Token::kStar);
    } else if (c == U'?') {
      tokens.emplace_back(Token::kAny);
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        tokens.emplace_back(Token::kLiteral, U'[');
      } else {
        tokens.push_back(make_set(pat, i, j));
        i = j + 1;
      }
    } else {
      tokens.emplace_back(Token::kLiteral, c);
    }
  }
  return tokens;
}

bool matches_one(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::kLiteral: return t.ch == c;
    case Token::kAny: return true;
    case Token::kSet: {
      bool in = false;
      for (const Range& r : t.ranges) {
        if (c >= r.lo && c <= r.hi) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
    case Token::kStar: return false;
  }
  return false;
}

}  // namespace

bool fnmatch(std::string_view name, std::string_view pattern) {
  const std::vector<Token> tokens = compile(pattern);
  const std::u32string s = code_points(name);
  // Greedy matching with backtracking to the most recent star: linear in
  // practice, O(n*m) at worst.
  std::size_t ti = 0;
  std::size_t si = 0;
  std::size_t star_t = std::string::npos;
  std::size_t star_s = 0;
  while (si < s.size()) {
    if (ti < tokens.size() && tokens[ti].kind == Token::kStar) {
      star_t = ti++;
      star_s = si;
    } else if (ti < tokens.size() && matches_one(tokens[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star_t != std::string::npos) {
      ti = star_t + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens.size() && tokens[ti].kind == Token::kStar) ++ti;
  return ti == tokens.size();
}

}  // namespace zelvo::base
