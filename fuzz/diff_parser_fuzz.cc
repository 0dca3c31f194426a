// The core library's diff parser on any text: it never throws or crashes,
// every hunk line points inside its change's text, and filtering keeps or
// excludes every change once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/diff_parser.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dp = zelvo_core::core::diff_parser;
  std::vector<dp::FileChange> changes = dp::parse_diff(zelvo::fuzz::as_text(data, size));
  for (const dp::FileChange& change : changes) {
    for (const dp::Hunk& hunk : change.hunks) {
      for (const dp::DiffLine& line : hunk.lines) {
        FUZZ_CHECK(line.text_offset <= change.raw.size());
        FUZZ_CHECK(line.text_size <= change.raw.size() - line.text_offset);
        (void)change.text(line);
      }
    }
  }
  const std::size_t total = changes.size();
  const dp::FilterResult filtered = dp::filter_changes(std::move(changes), {"*.lock", "vendor/*"});
  FUZZ_CHECK(filtered.kept.size() + filtered.excluded.size() == total);
  return 0;
}
