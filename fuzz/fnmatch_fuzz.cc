// Wildcard matching on any name and pattern (cut at the first NUL): it
// never crashes, a name matches itself when it holds no wildcard
// character, and "*" matches everything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fnmatch.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelvo::fuzz::as_text(data, size);
  const std::size_t nul = text.find('\0');
  const std::string_view name = text.substr(0, nul);
  const std::string_view pattern = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  (void)zelvo::base::fnmatch(name, pattern);
  FUZZ_CHECK(zelvo::base::fnmatch(name, "*"));
  if (name.find_first_of("*?[") == std::string_view::npos) FUZZ_CHECK(zelvo::base::fnmatch(name, name));
  return 0;
}
