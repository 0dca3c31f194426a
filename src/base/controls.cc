#include "base/controls.h"

#include <cstdint>
#include <cstring>

namespace zelvo::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, const char* prefix, unsigned code, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Whether none of the eight bytes at p is a control, DEL or non-ASCII.
bool printable_ascii_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t del_or_above = ((w + kOnes) | w) & kHigh;
  return (below_space | del_or_above) == 0;
}

// The end of the run from `i` of bytes that are never escaped and start no
// escaped sequence: printable ASCII, tab and line feed.
std::size_t plain_run_end(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  for (;;) {
    while (i + 8 <= n && printable_ascii_word(text.data() + i)) i += 8;
    const std::size_t stop = i + 8 <= n ? i + 8 : n;
    for (; i < stop; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if ((b < 0x20 && b != '\t' && b != '\n') || b >= 0x7F) return i;
    }
    if (i == n) return n;
  }
}

// How many bytes the character at text[i] takes when it is one a terminal
// acts on; 0 for any other character.
std::size_t control_length(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  const auto b = static_cast<unsigned char>(text[i]);
  if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) return 1;
  // 0xC2 and 0xE2 are never continuation bytes: each starts a sequence.
  if (b == 0xC2 && i + 1 < n) {
    const auto c = static_cast<unsigned char>(text[i + 1]);
    if (c >= 0x80 && c <= 0x9F) return 2;  // U+0080 to U+009F
  }
  if (b == 0xE2 && i + 2 < n) {
    const auto c1 = static_cast<unsigned char>(text[i + 1]);
    const auto c2 = static_cast<unsigned char>(text[i + 2]);
    const unsigned cp = 0x2000u | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    const bool continuation = (c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80;
    if (continuation && ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))) return 3;
  }
  return 0;
}

// Appends the escaped form of a control of `length` bytes at text[i].
void append_control(std::string& out, std::string_view text, std::size_t i, std::size_t length) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (length == 1) {
    if (b == '\r') out += "\\r";
    else append_escape(out, "\\x", b, 2);
  } else if (length == 2) {
    append_escape(out, "\\x", static_cast<unsigned char>(text[i + 1]), 2);
  } else {
    const unsigned cp = 0x2000u | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    append_escape(out, "\\u", cp, 4);
  }
}

}  // namespace

bool has_controls(std::string_view text) {
  for (std::size_t i = plain_run_end(text, 0); i < text.size(); i = plain_run_end(text, i + 1)) {
    if (control_length(text, i) != 0) return true;
  }
  return false;
}

void append_escaped_controls(std::string& out, std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const std::size_t run = plain_run_end(text, i);
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    if (const std::size_t length = control_length(text, i)) {
      append_control(out, text, i, length);
      i += length;
    } else {
      out += text[i];  // non-ASCII that is no control
      ++i;
    }
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_controls(out, text);
  return out;
}

std::string on_one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zelvo::base
