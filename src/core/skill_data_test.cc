// The skill's documents must agree with the commands and files of the
// pipeline and with what the host requires of a skill.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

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

// The fork prompts of the orchestrator: its quoted blocks, one text each.
std::vector<std::string> fork_prompts(const std::string& text) {
  std::vector<std::string> prompts;
  bool in_block = false;
  for (std::string_view line : zelvo::base::split_lines(text)) {
    if (zelvo::base::starts_with(line, "> ")) {
      if (!in_block) prompts.emplace_back();
      prompts.back() += std::string(line.substr(2)) + " ";
      in_block = true;
    } else {
      in_block = false;
    }
  }
  return prompts;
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
  // The main agent reads the orchestrator in one Read call: at most 2,000
  // lines, and a result above about 50,000 characters is shortened.
  const std::string orchestrator = skill_file("orchestrator.md");
  EXPECT_LT(zelvo::base::split_lines(orchestrator).size(), 2000u);
  EXPECT_LT(zelvo::base::code_point_count(orchestrator), 50000u);
}

// A fork reads a job's text form to its last line; the JSON job files hold
// the whole diff on one line, which the Read tool cuts.
TEST(SkillData, ForksAreSentToTheTextFormsOfTheirJobs) {
  const std::string text = skill_file("orchestrator.md");
  for (const char* needle : {"<jobs dir>/<agent>.txt", "<jobs dir>/drift_job.txt", "<jobs dir>/vex_jobs/vex_job_<i>.txt",
                             "=== END OF JOB ===", "wc -c"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  const std::vector<std::string> prompts = fork_prompts(text);
  ASSERT_EQ(prompts.size(), 4u);  // reviewer, drift, Nova, Vex
  for (const std::string& prompt : prompts) {
    for (const char* json_job : {"<job_file>", "<agent>.json", "drift_job.json", "vex_job_<i>.json", ".json`, to its"}) {
      EXPECT_EQ(prompt.find(json_job), std::string::npos) << json_job << " in: " << prompt;
    }
  }
  // Each reads its text form in the pages that line 1 names, a refused
  // page again in halves, and joins continued lines.
  for (std::size_t i : {0u, 1u, 3u}) {
    for (const char* needle : {".txt`, to its last line", "(\"pages of <K> lines\")", "`offset` 1, 1+K, 1+2K, ...",
                               "`limit` K", "read again in two halves", "begins with `\u21aa` goes on"}) {
      EXPECT_NE(prompts[i].find(needle), std::string::npos) << needle << " in: " << prompts[i];
    }
  }
  EXPECT_NE(prompts[2].find("read again in two halves"), std::string::npos) << prompts[2];
  // Nova reads the replies and the working tree, not the diff map.
  EXPECT_NE(prompts[2].find("do not read `diff_by_file.json`"), std::string::npos) << prompts[2];
  // The words the prompts look for are the ones the text forms carry.
  const std::string job_text = zelvo::testing::read_file(zelvo::testing::source_dir() + "/src/skill/job_text.cc") +
                               zelvo::testing::read_file(zelvo::testing::source_dir() + "/src/skill/job_text.h");
  for (const char* said : {"lines; read all of them in pages of ", "JOB_TEXT_MARK = \"\\u21aa\"",
                           "=== END OF JOB ==="}) {
    EXPECT_NE(job_text.find(said), std::string::npos) << said;
  }
}

// A change too large for one fork is reviewed in parts, each with its own
// jobs directory and its files named exactly; the drift check only runs on
// a change of one part.
TEST(SkillData, TheOrchestratorReviewsALargeChangeInParts) {
  const std::string text = skill_file("orchestrator.md");
  for (const char* needle :
       {"### Reviewing a change in parts", "250,000 bytes", "awk '/^=== ROLE ===$/ {exit} /^File: / {f = $0}",
        "Phase 0 (a fresh jobs\n   directory for the part)", "one `--files` followed by every path",
        "`[*]`, `[?]` and `[[]`", "`'\\''`", "into how many parts the review is split",
        "before you start any Phase 2", "whose share alone is over the room is not reviewed",
        "only when the whole change is reviewed in one part", "Report all parts as one review",
        "a second\nPhase 1 into the same directory"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  // The old dead end is gone.
  EXPECT_EQ(text.find("do not\n  start Phase 2"), std::string::npos);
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
        "warning: vex skip ", "finding(s) bypassed Vex", "no Nova output", "[zelvo] nova  reply not used", "[zelvo] nova  item ",
        "] rejected: ", "Also raised by ", "Also suggested by ",
        "not a git repository: run it inside the repository to review", "error: git diff against ",
        " file(s) matched filters", "manifest not found", "Vex rejected finding ", "Code replacements below are unverified"}) {
    EXPECT_NE(orchestrator.find(said), std::string::npos) << "orchestrator: " << said;
    EXPECT_NE(sources.find(said), std::string::npos) << "sources: " << said;
  }
}

}  // namespace
