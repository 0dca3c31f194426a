#include "base/controls.h"

#include <cstdint>
#include <cstring>

#include "base/hex.h"
#include "base/text.h"

namespace zelvo::base {

namespace {

void append_escape(std::string& out, const char* prefix, unsigned code, int digits) {
  out += prefix;
  append_hex(out, code, digits);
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

bool may_start_escape(unsigned char b, LineBreaks breaks) {
  if (b == '\t') return false;
  if (b == '\n') return breaks == LineBreaks::kEscaped;
  return b < 0x20 || b >= 0x7F;
}

// The end of the run from `i` of bytes that are never escaped and start no
// escaped sequence: printable ASCII, tab and (when kept) line feed.
std::size_t plain_run_end(std::string_view text, std::size_t i, LineBreaks breaks) {
  const std::size_t n = text.size();
  for (;;) {
    while (i + 8 <= n && printable_ascii_word(text.data() + i)) i += 8;
    const std::size_t stop = i + 8 <= n ? i + 8 : n;
    for (; i < stop; ++i) {
      if (may_start_escape(static_cast<unsigned char>(text[i]), breaks)) return i;
    }
    if (i == n) return n;
  }
}

// The character at text[i]: its length (1 for a byte that is not part of
// valid UTF-8), its code point (U+DC80 to U+DCFF for such a byte) and
// whether it is one to escape.
struct CharAt {
  std::size_t length;
  char32_t code;
  bool escaped;
};

CharAt char_at(std::string_view text, std::size_t i, LineBreaks breaks) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {1, b, may_start_escape(b, breaks)};
  std::size_t end = i;
  const char32_t cp = decode_utf8(text, end);
  if (end == i + 1) return {1, kUndecodableByte + b, true};  // no character: a byte alone
  const bool c1 = cp <= 0x9F;                                // U+0080 to U+009F
  const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  const bool separator = breaks == LineBreaks::kEscaped && (cp == 0x2028 || cp == 0x2029);
  return {end - i, cp, c1 || bidi || separator};
}

// Appends the escaped form of `c`.
void append_escaped_char(std::string& out, const EscapedChar& c) {
  if (c.code == '\n') out += "\\n";
  else if (c.code == '\r') out += "\\r";
  else if (is_undecodable_byte(c.code)) append_escape(out, "\\x", static_cast<unsigned>(c.code & 0xFF), 2);
  else if (c.code < 0x100) append_escape(out, "\\x", static_cast<unsigned>(c.code), 2);
  else append_escape(out, "\\u", static_cast<unsigned>(c.code), 4);
}

void append_escaped(std::string& out, std::string_view text, LineBreaks breaks) {
  std::size_t i = 0;
  for (;;) {
    const EscapedChar c = next_escaped(text, i, breaks);
    out.append(text.data() + i, c.at - i);
    if (c.at == text.size()) return;
    append_escaped_char(out, c);
    i = c.at + c.length;
  }
}

}  // namespace

EscapedChar next_escaped(std::string_view text, std::size_t from, LineBreaks breaks) {
  for (std::size_t i = plain_run_end(text, from, breaks); i < text.size();) {
    const CharAt c = char_at(text, i, breaks);
    if (c.escaped) return {i, c.length, c.code};
    i = plain_run_end(text, i + c.length, breaks);
  }
  return {text.size(), 0, 0};
}

bool has_controls(std::string_view text) {
  return next_escaped(text, 0, LineBreaks::kKept).at != text.size();
}

void append_escaped_controls(std::string& out, std::string_view text) {
  append_escaped(out, text, LineBreaks::kKept);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_controls(out, text);
  return out;
}

void append_on_one_line(std::string& out, std::string_view text) { append_escaped(out, text, LineBreaks::kEscaped); }

std::string on_one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_on_one_line(out, text);
  return out;
}

}  // namespace zelvo::base
