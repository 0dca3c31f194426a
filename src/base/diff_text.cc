/*
 * Reads the parts of git unified diff text: the numbers of a hunk header, C-style quoted paths,
 * and the paths on "---"/"+++" and "diff --git" lines. read_number and read_range read the numbers
 * under an overflow check. closing_quote, unquote_git_path and unescape_c_style undo git's
 * quoting, and file_line_path and diff_header_paths build on them. Each function works on a
 * string_view, some with an index passed by reference that moves past what was read, and nothing
 * is kept between calls.
 */
#include "base/diff_text.h"

#include <algorithm>
#include <limits>

namespace zelvo::base {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Decimal ASCII digits at line[i...]; false when there are none or the
// number does not fit a signed 64-bit integer.
bool read_number(std::string_view line, std::size_t& i, std::int64_t& out) {
  const std::size_t begin = i;
  std::int64_t value = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    const int digit = line[i] - '0';
    // The test runs before the multiply, so it can never overflow: with value 922337203685477580,
    // digit 7 passes, since (kMax - 7) / 10 is 922337203685477580, but digit 8 fails against
    // 922337203685477579.
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
    ++i;
  }
  // No digits at all, as in "@@ -+1", is a failure rather than zero.
  if (i == begin) return false;
  out = value;
  return true;
}

// "start[,count]" at line[i...]; the count is 1 when omitted.
bool read_range(std::string_view line, std::size_t& i, std::int64_t& start, std::int64_t& count) {
  if (!read_number(line, i, start)) return false;
  count = 1;
  if (i < line.size() && line[i] == ',') {
    ++i;
    // A comma must be followed by digits, so "1," fails the whole header.
    return read_number(line, i, count);
  }
  return true;
}

}  // namespace

std::optional<HunkRange> parse_hunk_header(std::string_view line) {
  if (!line.starts_with("@@ -")) return std::nullopt;
  // Index 4 is just past "@@ -".
  std::size_t i = 4;
  HunkRange h;
  if (!read_range(line, i, h.old_start, h.old_count)) return std::nullopt;
  // substr stops at the end of the line, so a line cut short compares unequal instead of throwing.
  if (line.substr(i, 2) != " +") return std::nullopt;
  i += 2;
  if (!read_range(line, i, h.new_start, h.new_count)) return std::nullopt;
  // Only these three characters are checked, so a function name or a further '@' after them is
  // accepted.
  if (line.substr(i, 3) != " @@") return std::nullopt;
  return h;
}

std::string unescape_c_style(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // A backslash with nothing after it is kept as a plain character.
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          // At most two more octal digits follow the first, three in all: "\1234" gives octal 123
          // (0x53) and then a plain '4'.
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
            v = v * 8 + (body[++i] - '0');
          }
          // Values above octal 377 keep only their low eight bits: "\400" is 256 and becomes a NUL
          // byte.
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          out.push_back(e);
        }
    }
  }
  return out;
}

std::size_t closing_quote(std::string_view text, std::size_t open) {
  std::size_t j = open + 1;
  while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
  return j < text.size() ? j : std::string_view::npos;
}

std::string unquote_git_path(std::string_view text) {
  // At least two characters are needed, so a lone '"' is not taken as both the opening and the
  // closing quote.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  return unescape_c_style(text.substr(1, text.size() - 2));
}

std::optional<std::string> file_line_path(std::string_view rest, std::string_view prefix) {
  // One trailing tab is dropped before the /dev/null test, so "/dev/null\t" also gives nothing.
  if (!rest.empty() && rest.back() == '\t') rest.remove_suffix(1);
  if (rest == "/dev/null") return std::nullopt;
  std::string path = unquote_git_path(rest);
  // The prefix goes once only: "b/b/x" becomes "b/x".
  if (path.starts_with(prefix)) path.erase(0, prefix.size());
  return path;
}

namespace {

std::string without_prefix(std::string path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.erase(0, prefix.size());
  return path;
}

// The quoted token that begins at s[pos], unquoted (taken as it stands when
// it has no closing quote); pos moves past it.
std::string take_quoted(std::string_view s, std::size_t& pos) {
  const std::size_t close = closing_quote(s, pos);
  // With no closing quote the token runs to the end of s, and pos ends there.
  const std::size_t end = close == std::string_view::npos ? s.size() : close + 1;
  std::string path = unquote_git_path(s.substr(pos, end - pos));
  pos = end;
  return path;
}

}  // namespace

HeaderPaths diff_header_paths(std::string_view rest) {
  HeaderPaths paths;
  if (!rest.empty() && rest.front() == '"') {
    std::size_t pos = 0;
    paths.old_path = without_prefix(take_quoted(rest, pos), "a/");
    // pos is just past the closing quote, and one more skips the separating space; the min keeps a
    // token that ends the text from reaching past it, giving an empty tail.
    const std::string_view tail = rest.substr(std::min(pos + 1, rest.size()));
    if (!tail.empty() && tail.front() == '"') {
      std::size_t tail_pos = 0;
      paths.new_path = without_prefix(take_quoted(tail, tail_pos), "b/");
    } else {
      paths.new_path = without_prefix(std::string(tail), "b/");
    }
    return paths;
  }
  // Unquoted old side, quoted new side.
  const std::size_t q = rest.find(" \"");
  // The old side is everything before the first space followed by a quote, and this is taken only
  // when the whole text ends in a quote.
  if (q != std::string_view::npos && rest.back() == '"') {
    paths.old_path = without_prefix(std::string(rest.substr(0, q)), "a/");
    std::size_t pos = 0;
    paths.new_path = without_prefix(take_quoted(rest.substr(q + 1), pos), "b/");
    return paths;
  }
  // "a/P b/P": both sides equal, the usual case.
  if (rest.size() % 2 == 1 && rest.starts_with("a/")) {
    const std::size_t half = rest.size() / 2;
    const std::string_view left = rest.substr(0, half);
    const std::string_view right = rest.substr(half + 1);
    if (rest[half] == ' ' && right.starts_with("b/") && left.substr(2) == right.substr(2)) {
      paths.old_path = std::string(left.substr(2));
      paths.new_path = std::string(right.substr(2));
      return paths;
    }
  }
  const std::size_t b = rest.find(" b/");
  if (b == std::string_view::npos) {
    paths.old_path = paths.new_path = without_prefix(std::string(rest), "a/");
    return paths;
  }
  paths.old_path = without_prefix(std::string(rest.substr(0, b)), "a/");
  // b + 3 skips " b/", so the new side has no prefix left to strip.
  paths.new_path = std::string(rest.substr(b + 3));
  return paths;
}

}  // namespace zelvo::base
