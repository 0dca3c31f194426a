// The diff-line classification on any diff section, line and replacement
// count: it never crashes or overflows, and the section index answers as
// calculate() does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contracts/anchor_mapper.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo::contracts;
  std::string_view text = zelvo::fuzz::as_text(data, size);
  const std::int64_t line = zelvo::fuzz::take_int64(text);
  const std::int64_t count = zelvo::fuzz::take_int64(text);
  const PositionResult direct = calculate(text, line, "src/f.py", count);
  const DiffSectionIndex index(text);
  FUZZ_CHECK(index.classify(line, "src/f.py", count) == direct);
  if (direct.status == PositionStatus::ANCHORED) {
    FUZZ_CHECK(direct.start_line && direct.end_line);
    // A range of one or more lines never ends before it starts.
    if (count >= 1) FUZZ_CHECK(*direct.start_line <= *direct.end_line);
  }
  return 0;
}
