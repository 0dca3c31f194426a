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

// After the block's lead, the files in the order given, or "(none)".
TEST(BuildToolScopeConstraint, ListsThePathsInTheGivenOrder) {
  const std::string none = build_tool_scope_constraint({});
  const std::string kNone = "\n\nFiles modified in this PR: (none)";
  ASSERT_TRUE(none.ends_with(kNone));
  const std::string lead = none.substr(0, none.size() - kNone.size());
  EXPECT_EQ(build_tool_scope_constraint({"b.py", "a dir/x y.py"}),
            lead + "\n\nFiles modified in this PR:\n  - b.py\n  - a dir/x y.py");
}

// The tools that SKILL.md's fork allowlist grants: the comma-separated
// names in bold in its section.
std::set<std::string> allowlist_of_skill() {
  const std::string skill = read_file(module_assets_dir() + "/SKILL.md");
  const std::size_t section = skill.find("## Fork allowlist");
  const std::size_t open = skill.find("**", section);
  const std::size_t close = skill.find("**", open + 2);
  std::set<std::string> tools;
  if (section == std::string::npos || close == std::string::npos) return tools;
  const std::string names = skill.substr(open + 2, close - open - 2);
  for (std::string_view tool : base::py_split_whitespace(names)) {
    if (tool.ends_with(',')) tool.remove_suffix(1);
    tools.emplace(tool);
  }
  return tools;
}

// The tools that the block's first sentence names: its capitalised words
// after "Available tools:".
std::set<std::string> tools_of_block(const std::string& block) {
  std::set<std::string> tools;
  const std::string kLead = "Available tools: ";
  if (!block.starts_with(kLead)) return tools;
  const std::string sentence = block.substr(kLead.size(), block.find(". ") - kLead.size());
  for (std::string_view word : base::py_split_whitespace(sentence)) {
    if (word.ends_with(',')) word.remove_suffix(1);
    if (!word.empty() && word.front() >= 'A' && word.front() <= 'Z') tools.emplace(word);
  }
  return tools;
}

// The block names the tools that the skill's fork allowlist grants, no
// more and no fewer.
TEST(BuildToolScopeConstraint, NamesTheToolsOfTheSkillsForkAllowlist) {
  const std::set<std::string> allowlist = allowlist_of_skill();
  ASSERT_FALSE(allowlist.empty()) << "SKILL.md has no fork allowlist in bold";
  EXPECT_EQ(tools_of_block(build_tool_scope_constraint({})), allowlist);
}

}  // namespace
}  // namespace zelvo::skill
