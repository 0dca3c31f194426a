// The line ends of a diff's text.
#include "skill/diff_sections.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace zelvo::skill {
namespace {

TEST(NormalizeLineEnds, TurnsCrLfIntoLfAndKeepsALoneCr) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"a\nb", "a\nb"}, {"a\r\nb\r\n", "a\nb\n"}, {"a\rb\r", "a\rb\r"},
      {"\r\r\n\n\r", "\r\n\n\r"}, {"a\fb\x0b", "a\fb\x0b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_line_ends(in), out) << base::quoted(in);
}

}  // namespace
}  // namespace zelvo::skill
