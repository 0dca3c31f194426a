/*
 * Tests normalize_path_text against pathlib-style cases, including the two-slash root that only
 * exactly "//" keeps. Also tests join_path_text and base_name on repeated slashes, empty and "."
 * directories, and a trailing slash.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::base {
namespace {

TEST(PathText, NormalisesLikePathlib) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"x//y/./z/", "x/y/z"}, {"./x", "x"},         {"", "."},
      {".", "."},             {"./", "."},          {"/a/../b", "/a/../b"},
      {"a/..", "a/.."},       {"../a/./b/", "../a/b"}, {"a/.hidden/.", "a/.hidden"},
      {"/", "/"},             {"//", "//"},         {"///", "/"},
      {"//x", "//x"},         {"///x", "/x"},       {"/./a", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path_text(c.in), c.out) << c.in;
}

TEST(PathText, JoinAndBaseName) {
  EXPECT_EQ(join_path_text("jobs//run/", "a.json"), "jobs/run/a.json");
  EXPECT_EQ(join_path_text("/", "a.json"), "/a.json");
  // An empty directory normalises to ".", and joining treats "." as adding nothing.
  EXPECT_EQ(join_path_text("", "a.json"), "a.json");
  EXPECT_EQ(join_path_text("./", "a.json"), "a.json");
  EXPECT_EQ(base_name("a/b/c.txt"), "c.txt");
  EXPECT_EQ(base_name("c.txt"), "c.txt");
  // A trailing slash leaves an empty last component here, although normalize_path_text would drop
  // that slash.
  EXPECT_EQ(base_name("a/b/"), "");
}

}  // namespace
}  // namespace zelvo::base
