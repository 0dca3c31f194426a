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

// Splits text into lines. A line ends at LF, CR LF or a lone CR and nowhere
// else: form feeds, vertical tabs and Unicode separators occur inside real
// source lines. With keep_ends each line keeps its terminator. As with
// Python's splitlines(), a final terminator does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends = false);

// Walks a text line by line by the same rule, from a given offset: for
// callers that stop early, come back later or need each line's place. The
// line ends are found with memchr (the next LF is looked for only up to the
// next CR, which is remembered), so long texts are scanned at memory speed.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  // The next line, without its end, in `line`; false at the end of the text.
  bool next(std::string_view& line) {
    const std::size_t n = text_.size();
    if (pos_ >= n) return false;
    const char* const begin = text_.data();
    const char* const end = begin + n;
    const char* const p = begin + pos_;
    if (!cr_known_ || next_cr_ < p) {
      const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
      next_cr_ = cr ? static_cast<const char*>(cr) : end;
      cr_known_ = true;
    }
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(next_cr_ - p));
    const char* const stop = lf ? static_cast<const char*>(lf) : next_cr_;
    line = std::string_view(p, static_cast<std::size_t>(stop - p));
    if (stop == end) {
      pos_ = n;
    } else {
      pos_ = static_cast<std::size_t>(stop - begin) +
             ((*stop == '\r' && stop + 1 < end && stop[1] == '\n') ? 2 : 1);
    }
    return true;
  }

  // Where the next line begins: after next(), just past the line's end.
  std::size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_;
  const char* next_cr_ = nullptr;  // the next CR at or after pos_, or the text's end
  bool cr_known_ = false;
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
