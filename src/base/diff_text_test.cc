/*
 * Table-driven gtest checks of the diff text readers: hunk headers and the lines they refuse,
 * file-header lines, C-style unescaping, finding a quoted token's end, "---"/"+++" line paths and
 * the split of "diff --git" paths. Each table pairs an input with the wanted result, and a failing
 * case prints its input.
 */
#include "base/diff_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvo::base {
namespace {

TEST(HunkHeader, ReadsTheFourNumbersAndRejectsWhatIsNoHeader) {
  struct Case {
    std::string line;
    std::optional<HunkRange> want;
  };
  const std::vector<Case> cases = {
      {"@@ -1,2 +3,4 @@", HunkRange{1, 2, 3, 4}},
      {"@@ -5 +7 @@ int main() {", HunkRange{5, 1, 7, 1}},  // omitted counts are 1
      {"@@ -0,0 +1 @@", HunkRange{0, 0, 1, 1}},
      {"@@ -007,01 +1,0 @@@", HunkRange{7, 1, 1, 0}},
      {"@@ -1 +9223372036854775807,9223372036854775807 @@",
       HunkRange{1, 1, 9223372036854775807, 9223372036854775807}},
      {"@@ -1 +9223372036854775808 @@", std::nullopt},  // does not fit 64 bits
      {"@@ -99999999999999999999 +1 @@", std::nullopt},
      {"@@ -1,2 +3,4", std::nullopt},
      {"@@ -1,2 +3,4 @", std::nullopt},
      {"@@ -1, +3 @@", std::nullopt},
      {"@@ -1,2 3,4 @@", std::nullopt},
      {"@@ 1,2 +3,4 @@", std::nullopt},
      {"@@ -+1 +3 @@", std::nullopt},
      {"@@@ -1 +1 @@@", std::nullopt},
      {" @@ -1 +1 @@", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hunk_header(c.line), c.want) << c.line;
}

TEST(HunkHeader, FileHeaderLines) {
  // Only the start of a line matters, so "+++" and "---" alone count.
  for (const char* line : {"+++ b/x", "+++", "--- a/x", "---", "diff --git a/x b/x", "index 1..2"}) {
    EXPECT_TRUE(is_file_header_line(line)) << line;
  }
  // "index" and "indexes" fail because "index " needs its space, and " +++" fails because only the
  // first character picks the kind.
  for (const char* line : {"", "++x", "--x", "+ +++", "diff --gi", "index", "indexes", " +++"}) {
    EXPECT_FALSE(is_file_header_line(line)) << line;
  }
}

TEST(GitPaths, UnescapeResolvesCStyleEscapes) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {R"(t\tab\n\r\a\b\f\v)", "t\tab\n\r\a\b\f\v"},
      {R"(caf\303\251.txt)", "caf\xc3\xa9.txt"},
      {R"(\1\12\1234)", "\x01\x0a\x53" "4"},  // at most three octal digits
      {R"(\400)", std::string(1, '\0')},       // one byte: the value's low eight bits
      {R"(q\"x\\y\z)", "q\"x\\yz"},
      {R"(end\)", "end\\"},  // a backslash at the very end stays
  };
  for (const Case& c : cases) EXPECT_EQ(unescape_c_style(c.body), c.want) << c.body;
}

TEST(GitPaths, QuotedTokensAndLinePaths) {
  // The escaped quote at index 3 is stepped over, so the token closes at index 5.
  EXPECT_EQ(closing_quote(R"("a\"b" c)", 0), 5u);
  EXPECT_EQ(closing_quote(R"(x "a" "b")", 6), 8u);
  // The last quote is escaped by the backslash before it, so nothing closes the token.
  EXPECT_EQ(closing_quote(R"("open\")", 0), std::string_view::npos);

  EXPECT_EQ(unquote_git_path(R"("b/t\tab")"), "b/t\tab");
  EXPECT_EQ(unquote_git_path("b/plain name"), "b/plain name");
  // A leading quote with no closing one leaves the text unchanged.
  EXPECT_EQ(unquote_git_path("\"half"), "\"half");

  EXPECT_EQ(file_line_path("b/x y\t", "b/"), "x y");  // git's tab after a name with a space
  EXPECT_EQ(file_line_path(R"("a/caf\303\251")", "a/"), "caf\xc3\xa9");
  EXPECT_EQ(file_line_path("b/b/x", "b/"), "b/x");  // the prefix goes once
  EXPECT_EQ(file_line_path("/dev/null", "b/"), std::nullopt);
  EXPECT_EQ(file_line_path("/dev/null\t", "a/"), std::nullopt);
}

TEST(GitPaths, HeaderPaths) {
  struct Case {
    std::string rest;
    std::string old_path;
    std::string new_path;
  };
  const std::vector<Case> cases = {
      {"a/x b/x", "x", "x"},
      {"a/x y b/x y", "x y", "x y"},          // equal halves, spaces inside
      {"a/p b/q b/r", "p", "q b/r"},          // unequal: split at the first " b/"
      {"a/old name b/new name", "old name", "new name"},
      {R"("a/t\tab" "b/t\tab")", "t\tab", "t\tab"},
      {R"("a/q\"x" b/plain)", "q\"x", "plain"},
      {R"(a/plain "b/caf\303\251")", "plain", "caf\xc3\xa9"},
      {"a/lonely", "lonely", "lonely"},       // no " b/": the whole text on both sides
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const HeaderPaths got = diff_header_paths(c.rest);
    EXPECT_EQ(got.old_path, c.old_path) << c.rest;
    EXPECT_EQ(got.new_path, c.new_path) << c.rest;
  }
}

}  // namespace
}  // namespace zelvo::base
