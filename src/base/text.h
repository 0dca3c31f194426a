// Text helpers shared by every subsystem: UTF-8, Python's white space, line
// splitting, and the quoted form of a text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::base {

// UTF-8 ---------------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Number of code points (what Python's len() gives). Invalid bytes count one each.
std::size_t code_point_count(std::string_view s);
// Decodes the code point at s[i], advancing i. Invalid bytes decode as
// themselves (0x80..0xFF) and advance one byte.
char32_t decode_utf8(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

// White space -----------------------------------------------------------------

// Python's str.isspace() set: the characters str.strip() removes.
bool is_py_space(char32_t cp);
std::string_view py_strip(std::string_view s);
std::string_view py_lstrip(std::string_view s);
std::string_view py_rstrip(std::string_view s);
// True when the text holds nothing but white space (or is empty).
bool is_blank(std::string_view s);
// Python's str.split() without arguments: runs of white space separate words.
std::vector<std::string_view> py_split_whitespace(std::string_view s);

std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Lines ----------------------------------------------------------------------

// Splits text into lines. A line ends at LF, CR LF or a lone CR and nowhere
// else: form feeds, vertical tabs and Unicode separators occur inside real
// source lines. With keep_ends each line keeps its terminator. As with
// Python's splitlines(), a final terminator does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends = false);

// Calls fn(line) for each line, without allocating; same rule as split_lines.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn, bool keep_ends = false) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t j = i;
    while (j < n && text[j] != '\n' && text[j] != '\r') ++j;
    std::size_t end = j;
    if (j < n) {
      if (text[j] == '\r' && j + 1 < n && text[j + 1] == '\n') j += 2;
      else j += 1;
    }
    fn(text.substr(i, (keep_ends ? j : end) - i));
    i = j;
  }
}

// Quoted form ----------------------------------------------------------------

// Python's repr() of a str: single quotes unless the text holds a single
// quote and no double quote; backslash, quote, \n, \r, \t escaped; other
// control and separator characters as \xNN, \uNNNN or \UNNNNNNNN; printable
// non-ASCII kept as it is. Invalid UTF-8 bytes appear as \xNN.
std::string quoted(std::string_view s);
// For std::string arguments: without these, an unqualified call inside this
// namespace would find std::quoted (from <iomanip>) by argument-dependent
// lookup and prefer it to the overload above.
inline std::string quoted(const std::string& s) { return quoted(std::string_view(s)); }
inline std::string quoted(std::string& s) { return quoted(std::string_view(s)); }

}  // namespace zelvo::base
