// The JSON reader on any text: it never throws (memory aside) or crashes,
// and what it accepts writes back to a text that reads to the same written
// form. Read with a listed "findings" list whose every other item is
// dropped, it gives the same value less those items. Read with each item
// bounded on its own, an item nested too deep is dropped and read on
// without being held: the text is accepted as one read without a nesting
// bound is, but for nesting outside the list.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "base/value.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo::base;
  JsonListReader bounded;
  bounded.whole = true;
  bounded.key = "findings";
  bounded.item = [](Value&, std::size_t) { return true; };
  bounded.oversized = [](std::size_t, JsonBound bound) { FUZZ_CHECK(bound == JsonBound::kNesting); };
  const JsonParse shallow = json_parse(zelvo::fuzz::as_text(data, size), 4, &bounded);
  const JsonParse unbounded = json_parse(zelvo::fuzz::as_text(data, size), 1 << 20);
  FUZZ_CHECK(shallow.ok ? unbounded.ok : !unbounded.ok || shallow.too_deep);

  const JsonParse r = json_parse(zelvo::fuzz::as_text(data, size));
  if (!r.ok) {
    FUZZ_CHECK(!r.error.empty());
    return 0;
  }
  const std::string written = json_dumps_jobs(r.value);
  const JsonParse again = json_parse(written);
  FUZZ_CHECK(again.ok);
  FUZZ_CHECK(json_dumps_jobs(again.value) == written);
  JsonListReader list;
  list.key = "findings";
  list.item = [](Value&, std::size_t index) { return index % 2 == 0; };
  const JsonParse listed = json_parse(zelvo::fuzz::as_text(data, size), kJsonMaxDepth, &list);
  FUZZ_CHECK(listed.ok);
  Value expected = r.value;
  if (expected.is_object()) {
    const auto findings = expected.find("findings");
    if (findings != expected.end() && findings->is_array()) {
      Value kept = Value::array();
      for (std::size_t i = 0; i < findings->size(); i += 2) kept.push_back((*findings)[i]);
      *findings = std::move(kept);
    }
  }
  FUZZ_CHECK(json_dumps_jobs(listed.value) == json_dumps_jobs(expected));
  (void)repr(r.value);
  (void)json_dumps(r.value, JsonStyle{-1, ",", ":", false});
  return 0;
}
