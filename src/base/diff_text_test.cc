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
  for (const char* line : {"+++ b/x", "+++", "--- a/x", "---", "diff --git a/x b/x", "index 1..2"}) {
    EXPECT_TRUE(is_file_header_line(line)) << line;
  }
  for (const char* line : {"", "++x", "--x", "+ +++", "diff --gi", "index", "indexes", " +++"}) {
    EXPECT_FALSE(is_file_header_line(line)) << line;
  }
}

}  // namespace
}  // namespace zelvo::base
