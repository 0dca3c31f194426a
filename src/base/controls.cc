#include "base/controls.h"

namespace zelvo::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, const char* prefix, unsigned code, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) {
      if (b == '\r') out += "\\r";
      else append_escape(out, "\\x", b, 2);
      continue;
    }
    // 0xC2 and 0xE2 are never continuation bytes: each starts a sequence.
    if (b == 0xC2 && i + 1 < n) {
      const auto c = static_cast<unsigned char>(text[i + 1]);
      if (c >= 0x80 && c <= 0x9F) {  // U+0080 to U+009F
        append_escape(out, "\\x", c, 2);
        i += 1;
        continue;
      }
    }
    if (b == 0xE2 && i + 2 < n) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      const auto c2 = static_cast<unsigned char>(text[i + 2]);
      const unsigned cp = 0x2000u | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
      const bool continuation = (c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80;
      if (continuation && ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))) {
        append_escape(out, "\\u", cp, 4);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(b);
  }
  return out;
}

}  // namespace zelvo::base
