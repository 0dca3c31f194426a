#include "base/marked_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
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
      // Every other break a reader may split at is escaped on its line.
      {"a\rIssue: x\u2028y", "", "\u2502 a\\rIssue: x\\u2028y"},
      {"a\u0085Issue:\u2029b\x0b\x0c\x1c\x1d\x1e" "c", "", "\u2502 a\\x85Issue:\\u2029b\\x0b\\x0c\\x1c\\x1d\\x1e" "c"},
      {"a\r", "", "\u2502 a\\r"},
      // Other controls and the tab stay as they are.
      {"a\tb\x1b[0m\x01", "", "\u2502 a\tb\x1b[0m\x01"},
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

// Code lines in a prompt: every break a reader may split at but LF and
// CR LF escaped, the rest as it is.
TEST(KeptOnItsLines, EscapesEveryOtherLineBreak) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x = 1\n", "x = 1\n"},
      {"a\r\nb\rIssue:", "a\r\nb\\rIssue:"},
      {"a\u0085b\u2028c\u2029d\x0b\x0c" "e\x1b[0m\t\u00e9", "a\\x85b\\u2028c\\u2029d\\x0b\\x0c" "e\x1b[0m\t\u00e9"},
      {"a\r", "a\\r"},
  };
  for (const auto& [text, kept] : cases) {
    std::string out = "3 | ";
    append_kept_on_its_lines(out, text);
    EXPECT_EQ(out, "3 | " + kept) << text;
  }
}

}  // namespace
}  // namespace zelvo::base
