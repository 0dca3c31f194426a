// The core library's diff parser on any text: it never throws or crashes,
// every hunk line points inside its change's text, filtering keeps or
// excludes every change once, and the text taken in pieces (cut at sizes the
// input's first byte chooses) parses as the whole text does whenever the
// piecewise parse gives a result, gathered or handed to a sink.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diff_parser.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dp = zelvo_core::core::diff_parser;
  const std::string_view text = zelvo::fuzz::as_text(data, size);
  std::vector<dp::FileChange> changes = dp::parse_diff(text);
  {
    const std::size_t cut = size == 0 ? 1 : 1 + data[0] % 97;
    dp::LfDiffStream stream;
    for (std::size_t at = 0; at < text.size(); at += cut) stream.take(text.substr(at, cut));
    const std::optional<std::vector<dp::FileChange>> streamed = stream.finish();
    if (streamed) FUZZ_CHECK(*streamed == changes);

    // Handed to a sink one by one instead: the same changes.
    std::vector<dp::FileChange> sunk;
    dp::LfDiffStream to_sink([&sunk](dp::FileChange&& c) { sunk.push_back(std::move(c)); });
    for (std::size_t at = 0; at < text.size(); at += cut) to_sink.take(text.substr(at, cut));
    const std::optional<std::vector<dp::FileChange>> rest = to_sink.finish();
    FUZZ_CHECK(rest.has_value() == streamed.has_value());
    if (rest) FUZZ_CHECK(rest->empty() && sunk == changes);
  }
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
