// UTF-8 decoded sequence by sequence the way Python's decoder reads it: the
// one table of which bytes may follow a lead byte, the code point a
// sequence stands for, where a text stops being UTF-8, and Python's message
// for that.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::base {

// One sequence of a text as the decoder reads it.
struct Utf8Step {
  // The length of the well-formed sequence, or of the longest start of a
  // sequence that is still well-formed (at least one byte): what one U+FFFD
  // replaces.
  std::size_t length = 0;
  // Why the sequence is not UTF-8, in Python's words ("invalid start byte",
  // "invalid continuation byte", "unexpected end of data"); nullptr when it
  // is.
  const char* fault = nullptr;
  // The code point of a well-formed sequence; 0 when it is not one.
  char32_t code_point = 0;
};

// The sequence that begins at s[i] (i < s.size()). Strict UTF-8, as
// is_valid_utf8 has it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
Utf8Step utf8_step(std::string_view s, std::size_t i);

// The first sequence of `data` that is not UTF-8.
struct Utf8Fault {
  // Where the sequence begins in `data`.
  std::size_t at = 0;
  // Python's message for it, its positions counted from `offset`:
  // "'utf-8' codec can't decode byte 0xe9 in position 3: invalid
  // continuation byte", or "bytes in position 3-4" for a sequence of more
  // than one byte.
  std::string message;
};

// Nothing when `data` is UTF-8; `offset` is where `data` begins in the text
// that the message speaks of.
std::optional<Utf8Fault> first_utf8_fault(std::string_view data, std::size_t offset = 0);

}  // namespace zelvo::base
