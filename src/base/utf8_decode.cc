/*
 * Reads strict UTF-8 one sequence at a time. utf8_step sorts the lead byte by range and narrows
 * the allowed range of the first continuation byte for the leads whose sequences could be
 * overlong, a surrogate or above U+10FFFF, then gathers the code point. first_utf8_fault walks a
 * text with it and turns the first faulty step into Python's message, its positions shifted by the
 * caller's offset.
 */
#include "base/utf8_decode.h"

#include "base/hex.h"

namespace zelvo::base {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, nullptr, lead};
  std::size_t need = 0;
  unsigned char lo = 0x80;  // the range of the first continuation byte
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // else overlong
    if (lead == 0xED) hi = 0x9F;  // else a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // else overlong
    if (lead == 0xF4) hi = 0x8F;  // else above U+10FFFF
  } else {
    return {1, "invalid start byte"};
  }
  // 0x3F >> need keeps only the lead byte's payload bits: for need 2 the mask is 0x0F, so lead
  // 0xE2 starts the code point at 0x02.
  char32_t code_point = lead & (0x3F >> need);  // the lead byte's bits
  for (std::size_t k = 1; k <= need; ++k) {
    // A text that ends inside a sequence reports the k bytes present so far: "a\xe2\x82" gives
    // length 2 at the \xe2.
    if (i + k >= s.size()) return {k, "unexpected end of data"};
    if (byte(i + k) < lo || byte(i + k) > hi) return {k, "invalid continuation byte"};
    code_point = (code_point << 6) | (byte(i + k) & 0x3F);
    // Only the first continuation byte has a narrowed range; every later one takes 0x80 to 0xBF.
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, nullptr, code_point};
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view data, std::size_t offset) {
  for (std::size_t i = 0; i < data.size();) {
    const Utf8Step step = utf8_step(data, i);
    if (!step.fault) {
      i += step.length;
      continue;
    }
    std::string message = "'utf-8' codec can't decode ";
    // A length of one means the lead byte alone was rejected, so it is named by value; longer
    // faults are named by their span.
    if (step.length == 1) {
      message += "byte 0x";
      append_hex(message, static_cast<unsigned char>(data[i]), 2);
      message += " in position " + std::to_string(offset + i);
    } else {
      message += "bytes in position " + std::to_string(offset + i) + "-" + std::to_string(offset + i + step.length - 1);
    }
    message += ": ";
    message += step.fault;
    return Utf8Fault{i, std::move(message)};
  }
  return std::nullopt;
}

}  // namespace zelvo::base
