// The JSON reader on any text: it never throws or crashes, and what it
// accepts writes back to a text that reads to the same written form.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "base/value.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo::base;
  const JsonParse r = json_parse(zelvo::fuzz::as_text(data, size));
  if (!r.ok) {
    FUZZ_CHECK(!r.error.empty());
    return 0;
  }
  const std::string written = json_dumps_jobs(r.value);
  const JsonParse again = json_parse(written);
  FUZZ_CHECK(again.ok);
  FUZZ_CHECK(json_dumps_jobs(again.value) == written);
  (void)repr(r.value);
  (void)json_dumps(r.value, JsonStyle{-1, ",", ":", false});
  return 0;
}
