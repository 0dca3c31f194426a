/*
 * Implements the UTF-8, Python white-space and repr helpers declared in text.h. Every decode goes
 * through decode_strict, so validation, counting, stripping, splitting and quoting agree on which
 * bytes are invalid. Each caller then picks its own treatment of an invalid byte: reject the text,
 * count it as one, keep it as a non-space character, or escape it as \xNN. The strip and split
 * functions return views into the argument, valid only while it lives. No state is shared between
 * calls.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/hex.h"
#include "base/utf8_decode.h"

namespace zelvo::base {

namespace {

// Decodes one strict UTF-8 sequence at s[i]. On success stores the code
// point, advances i past it and returns true; otherwise leaves i alone.
bool decode_strict(std::string_view s, std::size_t& i, char32_t& cp) {
  // On a fault, i is left untouched, so callers decide themselves how far to step past the bad
  // byte.
  const Utf8Step step = utf8_step(s, i);
  if (step.fault) return false;
  cp = step.code_point;
  i += step.length;
  return true;
}

// Characters Python's str.isprintable() rejects besides the C0/C1 controls:
// separators other than the plain space, format characters, private use and
// non-characters. (Unassigned code points are not tracked.)
bool is_non_printable(char32_t cp) {
  // C0 controls, DEL, the C1 controls and U+00A0 are rejected; everything else below U+00AD is
  // printable.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;
  if (cp < 0xAD) return false;
  switch (cp) {
    case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x8E2: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
    case 0x110BD: case 0x110CD: case 0xE0001:
      return true;
    default:
      break;
  }
  struct Range { char32_t lo, hi; };
  static constexpr Range kRanges[] = {
      {0x600, 0x605},     {0x890, 0x891},     {0x2000, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFFF9, 0xFFFB},   {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kRanges) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  // U+xFFFE and U+xFFFF in every plane are non-characters.
  return (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    // Fast path for ASCII runs: eight bytes at a time, then one.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // No byte in the eight has its high bit set, so all are ASCII; memcpy reads the word without
      // an alignment requirement. For "abcdefgh" the masked word is 0 and i jumps by 8.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    // Reached when fewer than eight bytes remain or the word held a non-ASCII byte; ASCII bytes
    // are then taken one at a time until the non-ASCII one.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!decode_strict(s, i, cp)) return false;
  }
  return true;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size()) {
    // decode_utf8 always advances i by at least one byte, so the loop ends; "\xff\xfe" counts 2.
    decode_utf8(s, i);
    ++count;
  }
  return count;
}

char32_t decode_utf8(std::string_view s, std::size_t& i) {
  char32_t cp;
  if (decode_strict(s, i, cp)) return cp;
  // Precondition: i < s.size(). The byte's own value (0x80..0xFF) stands in for the code point.
  return static_cast<unsigned char>(s[i++]);
}

void append_utf8(std::string& out, char32_t cp) {
  // The encoded length follows the ranges of cp; for U+00E9, 0xC0|(0xE9>>6) gives 0xC3 and
  // 0x80|(0xE9&0x3F) gives 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_py_space(char32_t cp) {
  // Tab, LF, VT, FF and CR, then the file, group, record and unit separators 0x1C..0x1F and the
  // space.
  if (cp <= 0x7F) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view py_lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    char32_t cp;
    // An invalid byte ends the strip, as it is not white space.
    if (!decode_strict(s, j, cp) || !is_py_space(cp)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view py_rstrip(std::string_view s) {
  // From the end over ASCII white space: an ASCII byte is always a character
  // of its own, so the first other ASCII byte ends what is kept.
  std::size_t end = s.size();
  // For " a \r\n" this drops LF, CR and the space, then stops at 'a' and returns " a".
  while (end > 0 && static_cast<unsigned char>(s[end - 1]) < 0x80) {
    if (!is_py_space(static_cast<unsigned char>(s[end - 1]))) return s.substr(0, end);
    --end;
  }
  // Only ASCII white space remained, so nothing is kept.
  if (end == 0) return s.substr(0, 0);
  // Non-ASCII at the end: walk forward, remembering where the last
  // non-space character ends.
  std::size_t i = 0;
  std::size_t keep = 0;
  while (i < s.size()) {
    char32_t cp;
    // An invalid byte counts as a kept character. For "x \xe3\x80 \t", keep ends up at 4 and the
    // result is "x \xe3\x80".
    if (!decode_strict(s, i, cp)) {
      ++i;
      keep = i;
    } else if (!is_py_space(cp)) {
      keep = i;
    }
  }
  return s.substr(0, keep);
}

// The left side is stripped first, so the right-side pass scans only what is left.
std::string_view py_strip(std::string_view s) { return py_rstrip(py_lstrip(s)); }

bool is_blank(std::string_view s) { return py_lstrip(s).empty(); }

std::vector<std::string_view> py_split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    char32_t cp;
    bool space = false;
    if (decode_strict(s, i, cp)) {
      space = is_py_space(cp);
    } else {
      // An invalid byte is a one-byte word character, so it joins or starts a word.
      ++i;
    }
    if (space) {
      if (start != std::string_view::npos) {
        // `at` is where the white-space character began, so the word ends before it.
        words.push_back(s.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); }, keep_ends);
  return lines;
}

std::string quoted(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // For "it's" the quote is '"'; with both kinds present it stays '\'' and the single quotes are
  // escaped below.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    char32_t cp;
    // Each invalid byte becomes \x and two hex digits, and the scan resumes at the next byte:
    // "a\xff\xc3" gives 'a\xff\xc3'.
    if (!decode_strict(s, i, cp)) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[at]), 2);
      i = at + 1;
      continue;
    }
    if (cp == static_cast<char32_t>(q) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_non_printable(cp)) {
      if (cp < 0x100) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else if (cp < 0x10000) {
        out += "\\u";
        append_hex(out, cp, 4);
      } else {
        out += "\\U";
        append_hex(out, cp, 8);
      }
    } else {
      // Printable characters are copied as their original bytes, not re-encoded.
      out.append(s.substr(at, i - at));
    }
  }
  out += q;
  return out;
}

}  // namespace zelvo::base
