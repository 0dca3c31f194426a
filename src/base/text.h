// Text helpers shared by every subsystem: UTF-8, Python's white space, line
// splitting, and the quoted form of a text.
#pragma once

#include <cstddef>
#include <cstring>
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

// Splits text into lines. A line ends at LF and nowhere else, as git counts
// lines; a CR right before the LF belongs to the line end. A lone CR, a form
// feed, a vertical tab or a Unicode separator is part of the line's text:
// they occur inside real source lines, and cutting there would shift every
// later line number away from what git and the hosting platforms show.
// Without keep_ends each line loses its end (the LF and a CR before it);
// with keep_ends each line keeps it. As with Python's splitlines(), a final
// LF does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends = false);

// A line as split_lines(text, true) gives it, without its end: a final LF
// and a CR right before it.
inline std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

// Walks a text line by line by the same rule, from a given offset: for
// callers that stop early, come back later or need each line's place. The
// line ends are found with memchr, so long texts are scanned at memory
// speed.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  // The next line, without its end, in `line`; false at the end of the text.
  bool next(std::string_view& line) {
    const std::size_t n = text_.size();
    if (pos_ >= n) return false;
    const char* const begin = text_.data();
    const char* const p = begin + pos_;
    const void* lf = std::memchr(p, '\n', n - pos_);
    if (!lf) {
      line = std::string_view(p, n - pos_);
      pos_ = n;
      return true;
    }
    const char* stop = static_cast<const char*>(lf);
    pos_ = static_cast<std::size_t>(stop - begin) + 1;
    if (stop > p && stop[-1] == '\r') --stop;
    line = std::string_view(p, static_cast<std::size_t>(stop - p));
    return true;
  }

  // Where the next line begins: after next(), just past the line's end.
  std::size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_;
};

// Calls fn(line) for each line, without allocating; same rule as split_lines.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn, bool keep_ends = false) {
  LineCursor cursor(text);
  std::string_view line;
  std::size_t start = 0;
  while (cursor.next(line)) {
    const std::size_t after = cursor.pos();
    fn(keep_ends ? text.substr(start, after - start) : line);
    start = after;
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
