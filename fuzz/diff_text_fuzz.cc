// Reading git's paths and hunk headers on any line: nothing crashes, a
// closing quote lies after its opening one, and a hunk header's numbers are
// never negative.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/diff_text.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo::base;
  const std::string_view text = zelvo::fuzz::as_text(data, size);
  if (const auto hunk = parse_hunk_header(text)) {
    FUZZ_CHECK(hunk->old_start >= 0 && hunk->old_count >= 0 && hunk->new_start >= 0 && hunk->new_count >= 0);
  }
  (void)unescape_c_style(text);
  for (std::size_t open = 0; open < text.size() && open < 64; ++open) {
    if (text[open] != '"') continue;
    const std::size_t close = closing_quote(text, open);
    FUZZ_CHECK(close == std::string_view::npos || (close > open && close < text.size() && text[close] == '"'));
  }
  (void)unquote_git_path(text);
  (void)file_line_path(text, "a/");
  (void)file_line_path(text, "b/");
  (void)diff_header_paths(text);
  (void)is_file_header_line(text);
  return 0;
}
