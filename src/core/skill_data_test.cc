// The skill's documents must agree with the commands and files of the
// pipeline and with what the host requires of a skill.
#include <gtest/gtest.h>

#include <string>

#include "base/testing.h"
#include "base/text.h"

namespace {

std::string skill_file(const std::string& name) {
  return zelvo::testing::read_file(zelvo::testing::source_dir() + "/src/skill/" + name);
}

TEST(SkillData, SkillMdFrontMatter) {
  const std::string text = skill_file("SKILL.md");
  auto lines = zelvo::base::split_lines(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "---");
  EXPECT_EQ(lines[1], "name: zelvo");
  ASSERT_TRUE(zelvo::base::starts_with(lines[2], "description: "));
  // The host caps a skill's description at 1024 characters.
  EXPECT_LE(zelvo::base::code_point_count(lines[2].substr(13)), 1024u);
  EXPECT_EQ(lines[3], "---");
  // The fork allowlist is the tool list of every review job's tool-scope block.
  EXPECT_NE(text.find("**Read, Grep, Glob, Write**"), std::string::npos);
  EXPECT_NE(text.find("orchestrator.md"), std::string::npos);
  EXPECT_NE(text.find("guard_rails.md"), std::string::npos);
}

TEST(SkillData, OrchestratorNamesEveryPhaseAndFile) {
  const std::string text = skill_file("orchestrator.md");
  for (const char* needle :
       {"zelvo desk-review prepare --jobs-dir \"<jobs dir>\"", "zelvo desk-review classify-and-build-vex-jobs --jobs-dir \"<jobs dir>\"",
        "zelvo desk-review apply-verdicts-and-finalize --jobs-dir \"<jobs dir>\"", "zelvo desk-review consolidate --jobs-dir \"<jobs dir>\"",
        "--nova-output", "--max-vex-forks", "--intent-file", "<jobs dir>/manifest.json", "<jobs dir>/drift_job.json",
        "<jobs dir>/vex_jobs/manifest.json", "<jobs dir>/nova_output.json", "`output_file`", "`job_file`", "guard_rails.md",
        "_zelvo/agents/nova.md", "**Read, Grep, Glob,\nWrite**", "agent=<agent>  <n> finding(s) parsed"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  // The host's shell may keep no variables between commands: every command
  // names the jobs directory by the literal path that Phase 0 printed.
  for (std::size_t at = text.find("--jobs-dir"); at != std::string::npos; at = text.find("--jobs-dir", at + 1)) {
    EXPECT_EQ(text.compare(at, 23, "--jobs-dir \"<jobs dir>\""), 0) << text.substr(at, 40);
  }
  EXPECT_EQ(text.find("$JOBS"), std::string::npos);
}

TEST(SkillData, GuardRailsNameTheToolsAndTheVerificationCases) {
  const std::string text = skill_file("guard_rails.md");
  for (const char* needle : {"**Read**, **Grep**, **Glob** and **Write**", "Missing-symbol claims", "Cross-file impact",
                             "Files modified in this PR"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
