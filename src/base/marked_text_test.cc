#include "base/marked_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::base {
namespace {

TEST(Marked, EveryLineBeginsWithTheMarkAfterItsIndent) {
  struct Case {
    std::string text;
    std::string indent;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"one line", "", "\u2502 one line"},
      {"", "", "\u2502 "},
      {"a\n\nb", "", "\u2502 a\n\u2502 \n\u2502 b"},
      {"a\n", "", "\u2502 a\n\u2502 "},
      {"a\r\nIssue: x", "", "\u2502 a\r\n\u2502 Issue: x"},
      {"a\rIssue: x\u2028y", "", "\u2502 a\rIssue: x\u2028y"},  // LF alone splits
      {"a\nb", "   ", "   \u2502 a\n   \u2502 b"},
      {"\u2502 already", "", "\u2502 \u2502 already"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marked(c.text, c.indent), c.shown) << c.text;
    std::string out = "Issue:\n";
    append_marked(out, c.text, c.indent);
    EXPECT_EQ(out, "Issue:\n" + c.shown);
  }
}

}  // namespace
}  // namespace zelvo::base
