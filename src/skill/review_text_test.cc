// The reviewers' text: the tool-scope block of their task.
#include "skill/review_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/text.h"
#include "base/testing.h"
#include "skill/desk_review.h"

namespace zelvo::skill {
namespace {

using zelvo::testing::read_file;

constexpr const char* kToolScopeLead =
    "Available tools: Read, Grep, Glob (read-only) plus Write for your output file. Focus your review on the file "
    "paths listed below (the files modified in this PR) and anchor every finding to one of them; findings against "
    "paths outside this list are invalid. You may read other repository paths for read-only verification where "
    "guard_rails.md requires it (missing-symbol claims, cross-file impact).";

TEST(BuildToolScopeConstraint, ListsThePathsInTheGivenOrder) {
  EXPECT_EQ(build_tool_scope_constraint({}), std::string(kToolScopeLead) + "\n\nFiles modified in this PR: (none)");
  EXPECT_EQ(build_tool_scope_constraint({"b.py", "a dir/x y.py"}),
            std::string(kToolScopeLead) + "\n\nFiles modified in this PR:\n  - b.py\n  - a dir/x y.py");
}

// The block names the tools that the skill's fork allowlist grants, no
// more and no fewer.
TEST(BuildToolScopeConstraint, NamesTheToolsOfTheSkillsForkAllowlist) {
  const std::string skill = read_file(module_assets_dir() + "/SKILL.md");
  const std::size_t section = skill.find("## Fork allowlist");
  ASSERT_NE(section, std::string::npos);
  const std::size_t open = skill.find("**", section);
  const std::size_t close = skill.find("**", open + 2);
  ASSERT_NE(close, std::string::npos);
  const std::string tools = skill.substr(open + 2, close - open - 2);
  std::set<std::string> allowlist;
  for (std::string_view tool : base::py_split_whitespace(tools)) {
    if (tool.ends_with(',')) tool.remove_suffix(1);
    allowlist.emplace(tool);
  }
  const std::string block = build_tool_scope_constraint({});
  ASSERT_TRUE(block.starts_with("Available tools: Read, Grep, Glob (read-only) plus Write for your output file."));
  EXPECT_EQ(allowlist, (std::set<std::string>{"Read", "Grep", "Glob", "Write"}));
}

}  // namespace
}  // namespace zelvo::skill
