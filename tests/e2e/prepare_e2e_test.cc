// `desk_review prepare` run as a user runs it: the built program, in a real
// repository, with a home directory of its own. Checks its standard output
// line by line in the channel line shape, its standard error, its exit
// code and the files it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "core/diff_parser.h"
#include "core/drift_pass.h"
#include "e2e_support.h"
#include "logging/test_support.h"
#include "skill/diff_sections.h"
#include "skill/prepare_testing.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using base::Value;
using logging::testing::output_lines;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

const std::string kPipeline = "\xf0\x9f\x94\xa7 [pipeline] INFO ";  // U+1F527

// A prepare line as it reaches standard output (call site line number as N).
std::string prepare_line(const std::string& message) {
  // Every prepare line under test comes from cmd_prepare in cmd_prepare.cc, so only the message
  // varies; lines logged from drift.cc are spelled out by hand with their own call site.
  return kPipeline + "(cmd_prepare.cc:cmd_prepare:N) " + message;
}

// The installed desk_review's prepare; each test makes the repository it
// needs.
class PrepareProgram : public InstalledDeskReview {
 protected:
  PrepareProgram() : InstalledDeskReview("prepare_e2e") {}

  // Puts "prepare" ahead of the caller's options, so tests pass only options; the vector is taken
  // by value, so the insert leaves the caller's copy alone, and an empty cwd is passed on to
  // desk_review as given.
  base::ProcessResult prepare(std::vector<std::string> args, const std::string& cwd = "") const {
    args.insert(args.begin(), "prepare");
    return desk_review(args, cwd);
  }
};

TEST_F(PrepareProgram, PreparesAReviewWithDrift) {
  skill::testing::make_review_repo(repo_);
  write_file(root_ / "intent.md", "# Change\n\n## Acceptance Criteria\n- keep.txt says TWO\n- nothing else\n");

  // The jobs directory is given with a doubled trailing slash; every line and every path written
  // below shows it as plain "x".
  const base::ProcessResult r = prepare({"--jobs-dir", "x//", "--intent-file", root_ / "intent.md"});
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A successful run with drift writes nothing to standard error.
  EXPECT_EQ(r.err, "");
  // Order matters: the diff notice, the count of 7 files with one excluded, one line per agent in
  // kai, leo, zara order, the drift line logged from drift.cc, then the summary with agents=3 and
  // files=7.
  const std::vector<std::string> expected = {
      prepare_line("[zelvo] prepare  diffing against main ..."),
      prepare_line("[zelvo] prepare  7 file(s) to review  (1 excluded)"),
      prepare_line("[zelvo] prepare  agent=kai  job=kai.json  output=kai_output.json"),
      prepare_line("[zelvo] prepare  agent=leo  job=leo.json  output=leo_output.json"),
      prepare_line("[zelvo] prepare  agent=zara  job=zara.json  output=zara_output.json"),
      kPipeline + "(drift.cc:prepare_drift_job:N) [zelvo] prepare  drift job=drift_job.json  output=drift_output.json",
      prepare_line("[zelvo] prepare  done  jobs_dir=x  agents=3  files=7"),
  };
  EXPECT_EQ(output_lines(r.out), expected);

  // The same lines reach the day's log file.
  std::string log;
  // Joins every file in the logs directory; the home directory is the fixture's own, so equality
  // with standard output means the run logged these lines and nothing else.
  for (const auto& e : fs::directory_iterator(home_ + "/.config/zelvo/logs")) log += read_file(e.path().string());
  EXPECT_EQ(output_lines(log), expected);

  const std::string jobs = repo_ + "/x";
  // Compared byte for byte: two-space indent, no trailing newline, and each job and output path is
  // relative to the repository and starts with the normalised jobs directory.
  EXPECT_EQ(read_file(jobs + "/manifest.json"),
            "{\n  \"base\": \"main\",\n  \"platform\": \"github\",\n  \"files_reviewed\": 7,\n  \"agents\": [\n"
            "    {\n      \"agent\": \"kai\",\n      \"job_file\": \"x/kai.json\",\n"
            "      \"output_file\": \"x/kai_output.json\"\n    },\n"
            "    {\n      \"agent\": \"leo\",\n      \"job_file\": \"x/leo.json\",\n"
            "      \"output_file\": \"x/leo_output.json\"\n    },\n"
            "    {\n      \"agent\": \"zara\",\n      \"job_file\": \"x/zara.json\",\n"
            "      \"output_file\": \"x/zara_output.json\"\n    }\n  ]\n}");
  const Value diff_map = base::json_loads(read_file(jobs + "/diff_by_file.json"));
  std::vector<std::string> keys;
  // Keys are taken in iteration order, so the check holds the file order of diff_by_file.json as
  // well as its key set.
  for (auto it = diff_map.begin(); it != diff_map.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, skill::testing::review_repo_keys());
  // The diff text kept for crlf.txt has its line ends normalised: no CR survives.
  EXPECT_EQ(diff_map["crlf.txt"].get<std::string>().find('\r'), std::string::npos);
  for (const std::string name : {"kai", "leo", "zara"}) {
    const Value job = base::json_loads(read_file(jobs + "/" + name + ".json"));
    EXPECT_EQ(job["system_prompt"], skill::testing::agent_system_prompt(name));
  }

  EXPECT_EQ(read_file(jobs + "/drift_intent.json"),
            "{\n  \"requested\": true,\n  \"acceptance_criteria\": \"- keep.txt says TWO\\n- nothing else\"\n}");
  namespace dp = zelvo_core::core::drift_pass;
  namespace parser = zelvo_core::core::diff_parser;
  // Rebuilds the expected drift job without the program: git's own diff against main, with
  // quotePath off so names stay literal, line ends normalised, parsed, filtered with no patterns,
  // then turned into prompts by DriftPass and dumped with json_dumps_jobs for a byte-exact
  // comparison.
  const std::string raw = skill::normalize_line_ends(
      zelvo::testing::run_git(repo_, {"-c", "core.quotePath=false", "diff", "main"}));
  // An empty pattern list keeps the same files as the run above, which passed no --files.
  const auto kept = parser::filter_changes(parser::parse_diff(raw), {}).kept;
  Value job = Value::object();
  job["system_prompt"] = std::string(dp::DRIFT_SYSTEM_PROMPT);
  // The criteria are the list under the Acceptance Criteria heading without its final newline, the
  // same text drift_intent.json records.
  job["user_prompt"] = dp::DriftPass::build_user_prompt(dp::DriftPass::assemble_diff(kept),
                                                        "- keep.txt says TWO\n- nothing else");
  job["output_file"] = "x/drift_output.json";
  EXPECT_EQ(read_file(jobs + "/drift_job.json"), base::json_dumps_jobs(job));
}

// Three spellings of one directory must each report jobs_dir=x and write x/ paths into the
// manifest; each pass rewrites the same x directory.
TEST_F(PrepareProgram, WritesTheJobsDirectoryAsANormalisedPathText) {
  skill::testing::make_review_repo(repo_);
  for (const std::string jobs : {"x/", "./x", "x//"}) {
    SCOPED_TRACE(jobs);
    const base::ProcessResult r = prepare({"--jobs-dir", jobs});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(output_lines(r.out).back(), prepare_line("[zelvo] prepare  done  jobs_dir=x  agents=3  files=7"));
    const Value manifest = base::json_loads(read_file(repo_ + "/x/manifest.json"));
    // Index 1 is leo, since agents are listed as kai, leo, zara.
    EXPECT_EQ(manifest["agents"][1]["job_file"], "x/leo.json");
    EXPECT_EQ(manifest["agents"][1]["output_file"], "x/leo_output.json");
  }
}

TEST_F(PrepareProgram, LongInputsRunWithoutExhaustingTheStack) {
  // 30,000 --files patterns (one of them matching) and a channel-level file
  // holding a 30,000-digit number: the command line and the level file are
  // read in loops, not by recursion per character.
  skill::testing::make_review_repo(repo_);
  // The level file holds a 30,000-digit number; the run must still print its INFO summary and
  // leave standard error empty.
  write_file(home_ + "/.config/zelvo/log_channels.yaml", "pipeline: " + std::string(30000, '7') + "\n");
  std::vector<std::string> args = {"--jobs-dir", "jobs", "--files"};
  for (int i = 0; i < 30000; ++i) args.push_back("nothing-" + std::to_string(i) + "/*");
  args.push_back("keep.txt");
  const base::ProcessResult r = prepare(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(output_lines(r.out).back(), prepare_line("[zelvo] prepare  done  jobs_dir=jobs  agents=3  files=1"));
}

TEST_F(PrepareProgram, NoChangesIsSuccess) {
  // The repository has a commit but no working changes, so there is nothing to diff against main.
  init_repo_with_commit(repo_);
  const base::ProcessResult r = prepare({"--jobs-dir", "jobs"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(output_lines(r.out), (std::vector<std::string>{
                                     prepare_line("[zelvo] prepare  diffing against main ..."),
                                     prepare_line("[zelvo] prepare  no changes relative to main"),
                                 }));
  // fs::is_empty throws for a missing path, so this also requires that the jobs directory was made
  // even though no job was written.
  EXPECT_TRUE(fs::is_empty(repo_ + "/jobs"));
}

TEST_F(PrepareProgram, AFailedDiffEndsWithCodeTwo) {
  init_repo_with_commit(repo_);
  // A changed file gives the diff content, and a ref file holding no object name makes a broken
  // branch.
  write_file(repo_ + "/app.py", "print('changed')\n");
  write_file(repo_ + "/.git/refs/heads/broken", "not an object name\n");
  // Case two's base is an option git would take as --output; the check after the loop proves no
  // file was written there.
  const std::string target = root_ / "written";
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::string base;
    std::string err;
  };
  // Each case gets --jobs-dir jobs appended, must exit with code 2, and prints only the diffing
  // line; the third runs in the home directory, outside any repository, with the default base
  // main.
  const std::vector<Case> cases = {
      {{"--base", "no-such-branch"}, repo_, "no-such-branch",
       "error: git diff against 'no-such-branch' failed: bad revision 'no-such-branch'\n"},
      {{"--base=--output=" + target}, repo_, "--output=" + target,
       "error: git diff against '--output=" + target + "' failed: bad revision '--output=" + target + "'\n"},
      {{}, home_, "main",
       "error: not a git repository: run it inside the repository to review\n"},
      // git warns about the broken ref first; the line quoted is the one that says what failed.
      {{"--base", "broken"}, repo_, "broken", "error: git diff against 'broken' failed: bad revision 'broken'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--jobs-dir", "jobs"});
    const base::ProcessResult r = prepare(args, c.cwd);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(output_lines(r.out),
              (std::vector<std::string>{prepare_line("[zelvo] prepare  diffing against " + c.base + " ...")}));
  }
  // After every case, the base that looks like --output has not made git write the target file.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(PrepareProgram, AnUnreadableIntentFileOnlyWarns) {
  skill::testing::make_review_repo(repo_);
  const std::string missing = root_ / "no-intent.md";
  // The intent file named here does not exist.
  const base::ProcessResult r = prepare({"--jobs-dir", "jobs", "--intent-file", missing});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "warning: intent file unreadable (FileNotFoundError) \u2014 drift will NOT run: " + missing + "\n");
  // No line on standard output mentions drift, and the reviewer jobs and manifest are still
  // written.
  EXPECT_EQ(r.out.find("drift"), std::string::npos);
  EXPECT_TRUE(fs::exists(repo_ + "/jobs/manifest.json"));
  EXPECT_FALSE(fs::exists(repo_ + "/jobs/drift_intent.json"));
}

TEST_F(PrepareProgram, BlankCriteriaAreAnHonestNotApplicable) {
  skill::testing::make_review_repo(repo_);
  // The intent text has no Acceptance Criteria section, so drift is requested but has no criteria
  // to check.
  write_file(root_ / "intent.md", "Make it better.\n");
  const base::ProcessResult r = prepare({"--jobs-dir", "jobs", "--intent-file", root_ / "intent.md"});
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> lines = output_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  // The N/A notice is second to last, just before the done line.
  EXPECT_EQ(lines[lines.size() - 2], kPipeline + "(drift.cc:prepare_drift_job:N) [zelvo] prepare  drift requested but "
                                                 "no usable intent \u2014 honest N/A");
  EXPECT_EQ(read_file(repo_ + "/jobs/drift_intent.json"),
            "{\n  \"requested\": true,\n  \"acceptance_criteria\": \"\"\n}");
  // With no usable criteria, drift_intent.json records an empty string and no drift job is
  // written.
  EXPECT_FALSE(fs::exists(repo_ + "/jobs/drift_job.json"));
}

}  // namespace
}  // namespace zelvo::e2e
