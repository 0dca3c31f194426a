// Small helpers shared by the fuzz targets: the input as text, split into
// parts, and a check that stops the run when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte.
inline std::vector<std::string> split_at_nul(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', from);
    parts.emplace_back(text.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
    if (nul == std::string_view::npos) return parts;
    from = nul + 1;
  }
}

// A signed 64-bit number from the first eight bytes of `text` (fewer bytes
// give a smaller number), which are then dropped.
inline std::int64_t take_int64(std::string_view& text) {
  std::uint64_t v = 0;
  const std::size_t n = text.size() < 8 ? text.size() : 8;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(text[i]);
  text.remove_prefix(n);
  std::int64_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

}  // namespace zelvo::fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::zelvo::fuzz::property_failed(#cond, __FILE__, __LINE__); \
  } while (0)
