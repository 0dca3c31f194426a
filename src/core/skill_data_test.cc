// The skill's documents must agree with the commands and files of the
// pipeline and with what the host requires of a skill.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/read_tool_testing.h"
#include "base/testing.h"
#include "base/text.h"

namespace {

namespace fs = std::filesystem;

std::string skill_file(const std::string& name) {
  return zelvo::testing::read_file(zelvo::testing::source_dir() + "/src/skill/" + name);
}

// The skill's files that the host and its forks read: the documents beside
// the pipeline and the agent definitions.
std::vector<std::string> skill_documents() {
  std::vector<std::string> names;
  const std::string root = zelvo::testing::source_dir() + "/src/skill/";
  for (const char* dir : {"", "_zelvo/agents/"}) {
    for (const auto& entry : fs::directory_iterator(root + dir)) {
      if (entry.path().extension() == ".md") names.push_back(dir + entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The text of the pipeline's own sources (tests left out): what the
// commands can print.
std::string pipeline_sources() {
  std::string text;
  for (const char* dir : {"/src/skill", "/src/core"}) {
    for (const auto& entry : fs::directory_iterator(zelvo::testing::source_dir() + dir)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".cc" || zelvo::base::ends_with(name, "_test.cc")) continue;
      text += zelvo::testing::read_file(entry.path().string());
    }
  }
  return text;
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

// The host's Read tool cuts every line after 2,000 characters; a file of
// the skill that says how long it is must say it truly, or a fork stops
// reading early.
TEST(SkillData, EveryLineOfTheSkillIsReadWholeAndStatedLengthsAreTrue) {
  const std::vector<std::string> names = skill_documents();
  ASSERT_GE(names.size(), 9u);
  const std::regex stated("This file has (\\d+) lines");
  for (const std::string& name : names) {
    const std::string text = skill_file(name);
    const auto lines = zelvo::base::split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(zelvo::base::code_point_count(lines[i]), 2000u) << name << ":" << i + 1;
    }
    std::smatch m;
    if (std::regex_search(text, m, stated)) {
      EXPECT_EQ(m[1].str(), std::to_string(lines.size())) << name;
    }
  }
  for (const char* name : {"orchestrator.md", "guard_rails.md", "_zelvo/agents/nova.md"}) {
    EXPECT_NE(skill_file(name).find("This file has "), std::string::npos) << name;
  }
}

// The host reads the orchestrator in the pages that SKILL.md and the
// orchestrator's own length line name: each page a call that the Read tool
// takes (at most 40,000 bytes as it shows them, line numbers included),
// and together every line.
TEST(SkillData, TheOrchestratorIsReadWholeInThePagesNamed) {
  const std::regex pages("in\\s+pages\\s+of\\s+(\\d+)\\s+lines");
  const std::regex calls("`offset`\\s+1,\\s+(\\d+),\\s+(\\d+),\\s+\\.\\.\\.\\s+and\\s+`limit`\\s+(\\d+)");
  std::size_t k = 0;
  for (const char* name : {"SKILL.md", "orchestrator.md"}) {
    const std::string text = skill_file(name);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, pages)) << name;
    const std::size_t named = std::stoul(m[1]);
    if (k == 0) k = named;
    EXPECT_EQ(named, k) << name;
    const std::string rest = m.suffix();
    ASSERT_TRUE(std::regex_search(rest, m, calls)) << name;
    EXPECT_EQ(std::stoul(m[1]), k + 1) << name;
    EXPECT_EQ(std::stoul(m[2]), 2 * k + 1) << name;
    EXPECT_EQ(std::stoul(m[3]), k) << name;
  }
  std::vector<std::string> lines = zelvo::testing::lf_lines(skill_file("orchestrator.md"));
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // after the final line break
  std::size_t read = 0;
  for (std::size_t offset = 1; offset <= lines.size(); offset += k) {
    const auto call = zelvo::testing::read_call(lines, offset, k);
    ASSERT_TRUE(call.has_value()) << "the page at line " << offset << " is refused";
    read += call->size();
  }
  EXPECT_EQ(read, lines.size());
}

// Each failure the orchestrator tells the host to act on is named by a text
// the commands really print; a reworded message would leave the host
// waiting for a line that never comes.
TEST(SkillData, TheFailuresTheOrchestratorNamesAreTextsTheCommandsPrint) {
  const std::string orchestrator = skill_file("orchestrator.md");
  const std::string sources = pipeline_sources();
  for (const char* said :
       {"no output for agent=", "  error code=", "  clean", " finding(s) parsed", " raw finding(s) ", " group(s)",
        "missing verdict for finding ", "malformed verdict for finding ", "drift requested but no usable intent",
        "no changes relative to ", "nothing to review", "intent declared but no drift output", "[zelvo] drift  build failed (",
        "warning: intent file unreadable", "missing prepare artifacts", "snapshot not found", " cap reached",
        "warning: vex skip ", "finding(s) bypassed Vex", "no Nova output", "[zelvo] nova  reply not used", "[zelvo] nova  item ", " more item(s) rejected",
        " more item(s) name no group",
        "  findings[", " rejected: ", " more finding(s) rejected", "Also raised by ", "Also suggested by ",
        "not a git repository: run it inside the repository to review", "error: git diff against ",
        " file(s) matched filters", "manifest not found", "Vex rejected finding ", "Code replacements below are unverified"}) {
    EXPECT_NE(orchestrator.find(said), std::string::npos) << "orchestrator: " << said;
    EXPECT_NE(sources.find(said), std::string::npos) << "sources: " << said;
  }
}

}  // namespace
