// Hexadecimal digits: the one table of them, and the writer of a number in
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::base {

// The lower-case hexadecimal digits, 0 to f.
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// Appends the `digits` lowest hexadecimal digits of `value`, lower-case,
// the most significant first (leading zeros kept): 0xe9 with 4 digits
// gives "00e9".
inline void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

}  // namespace zelvo::base
