// printf-style formatting on any template with a few arguments of every
// kind: it never throws or crashes, and a log message always comes out.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/value.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo::base;
  std::string_view text = zelvo::fuzz::as_text(data, size);
  // The first byte picks which arguments follow the template, and how many.
  const unsigned char pick = text.empty() ? 0 : static_cast<unsigned char>(text.front());
  if (!text.empty()) text.remove_prefix(1);
  // A width of millions asks for a text that long, as it would in Python;
  // templates are the code's own, so only widths a template would hold are
  // tried.
  std::size_t digits = 0;
  for (char c : text) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 5) return 0;
  }
  static const Value kinds[] = {Value(42),
                                Value(-7),
                                Value(std::numeric_limits<std::int64_t>::min()),
                                Value(3.25),
                                Value(std::numeric_limits<double>::infinity()),
                                Value("t\xc3\xa9xt"),
                                Value(nullptr),
                                Value(true),
                                Value::array({1, "x"}),
                                Value::object({{"k", 1}}),
                                Value(18446744073709551615ull),
                                Value(-0.0),
                                Value(1e300),
                                Value(""),
                                Value(std::numeric_limits<double>::quiet_NaN()),
                                Value(0)};
  ValueList args;
  for (unsigned n = 0; n < (pick & 3u); ++n) args.push_back(kinds[(pick >> (2 + n)) % 16]);
  std::string line;
  append_message(line, text, args);
  return 0;
}
