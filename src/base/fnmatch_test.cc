/*
 * Checks fnmatch against a table of names and patterns whose expected results follow Python's
 * fnmatchcase; each case holds one name, one pattern and whether they match.
 */
#include "base/fnmatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::base {
namespace {

TEST(Fnmatch, FollowsPythonFnmatchcase) {
  struct Case {
    std::string name;
    std::string pattern;
    bool match;
  };
  // A "]" right after "[" or "[!" is a member, not the closing bracket; once a range ends, a
  // following "-" is literal, so "[a-c-e]" is the range a to c plus "-" and "e"; "[!]" has no
  // closing bracket and matches only itself, character for character.
  const std::vector<Case> cases = {
      {"a/b/c.py", "*.py", true},  // "*" crosses "/"
      {"a.py", "?.py", true},
      {"ab.py", "?.py", false},
      {"", "*", true},
      {"", "?", false},
      {"a\nb", "a*b", true},
      {"abc", "a*b*c*", true},
      {"aXbYc", "a*b?c", true},
      {"aXbYd", "a*b?c", false},
      {"AB", "ab", false},  // case-sensitive
      {"x", "[!x]", false},
      {"y", "[!x]", true},
      {"]", "[]]", true},
      {"a]", "[]]", false},
      {"!", "[!]]", true},
      {"]", "[!]]", false},
      {"b", "[a-c]", true},
      {"d", "[a-c]", false},
      {"-", "[a-]", true},
      {"-", "[!-x]", false},
      {"c", "[a-c-e]", true},
      {"d", "[a-c-e]", false},
      {"-", "[a-c-e]", true},
      {"z", "[z-a]", false},   // a reversed range matches nothing
      {"q", "[!z-a]", true},   // ... and its complement everything
      {"*", "[*]", true},
      {"x", "[*]", false},
      {"[", "[", true},        // an unclosed "[" is literal
      {"[ab", "[ab", true},
      {"!", "[!]", false},
      {"[!]", "[!]", true},
      {"a\\b", "a\\b", true},  // backslash is an ordinary character
      {"ab", "a\\b", false},
      {"\\", "[\\]", true},
      // Code points, not bytes.
      {"\xc3\xa9", "?", true},
      {"\xc3\xa9", "[\xc3\xa0-\xc3\xaa]", true},
      {"\xf0\x9f\x98\x80.md", "?.md", true},
      {"src/deep/dir/file_test.cc", "src/*_test.cc", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},
  };
  // A failing case prints its name and pattern beside the result.
  for (const Case& c : cases) EXPECT_EQ(fnmatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

}  // namespace
}  // namespace zelvo::base
