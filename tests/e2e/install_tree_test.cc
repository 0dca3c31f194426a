// The installed tree: `cmake --install` into a fresh prefix, then a whole
// verified review with the installed `zelvo` found on PATH, run in a
// repository outside the source tree, with the sample's canned replies
// standing in for the host's forks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/value.h"
#include "e2e_support.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;

class InstalledTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {repo_, home_, tmp_}) fs::create_directories(d);
    const char* cmake = std::getenv("ZELVO_CMAKE_COMMAND");
    base::ProcessOptions po;
    po.env["DESTDIR"] = std::nullopt;
    const auto installed = base::run_process(
        {cmake && *cmake ? cmake : "cmake", "--install", binary_dir(), "--prefix", prefix_}, po);
    ASSERT_TRUE(installed.started) << installed.start_error;
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  }

  // The installed zelvo, found on PATH, run in `cwd` (the repository when
  // empty) with a home and temporary directory of its own.
  base::ProcessResult zelvo(const std::vector<std::string>& args, const std::string& cwd = "") const {
    std::vector<std::string> argv = {"zelvo"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions po;
    po.cwd = cwd.empty() ? repo_ : cwd;
    const char* path = std::getenv("PATH");
    po.env["PATH"] = prefix_ + "/bin:" + (path ? path : "/usr/bin:/bin");
    po.env["HOME"] = home_;
    po.env["TMPDIR"] = tmp_;
    po.env["ZELVO_TELEMETRY_OFF"] = "1";
    po.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    po.env["COLUMNS"] = "80";
    return base::run_process(argv, po);
  }

  // Copies the canned file over the reply file that a job names.
  static void reply(const std::string& canned, const Value& output_file) {
    fs::copy_file(canned, output_file.get<std::string>(), fs::copy_options::overwrite_existing);
  }

  TempDir root_{"installed"};
  std::string prefix_ = root_ / "prefix";
  std::string repo_ = root_ / "repo";
  std::string home_ = root_ / "home";
  std::string tmp_ = root_ / "tmp";
  std::string jobs_ = root_ / "jobs";
  std::string sample_ = testing::source_dir() + "/examples/sample-review";
};

// One test, so that one `cmake --install` runs at a time.
TEST_F(InstalledTree, HoldsTheProgramsBesideTheirDataAndRunsAReviewOfAnotherRepository) {
  const std::string skill = prefix_ + "/share/zelvo/skill";
  for (const char* file : {"bin/zelvo", "bin/desk_review", "share/zelvo/manifest.schema.json"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix_ + "/" + file)) << file;
  }
  // The skill's data and nothing of the pipeline's sources.
  EXPECT_EQ(testing::names_in(skill), (std::vector<std::string>{"SKILL.md", "_zelvo", "guard_rails.md", "orchestrator.md"}));
  EXPECT_EQ(testing::names_in(skill + "/_zelvo/agents"),
            (std::vector<std::string>{"kai.md", "leo.md", "maya.md", "nova.md", "vex.md", "zara.md"}));

  // install-skill copies the installed skill data, whatever the directory.
  auto r = zelvo({"install-skill"}, tmp_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Installed the zelvo skill to " + home_ + "/.claude/skills/zelvo (9 files)\n");
  EXPECT_EQ(read_file(home_ + "/.claude/skills/zelvo/orchestrator.md"), read_file(skill + "/orchestrator.md"));

  // A review of the sample change, in a repository outside the source tree.
  fs::copy(sample_ + "/base", repo_, fs::copy_options::recursive);
  testing::run_git(repo_, {"init", "-q", "-b", "main"});
  testing::run_git(repo_, {"add", "-A"});
  testing::run_git(repo_, {"commit", "-q", "-m", "base"});
  fs::copy(sample_ + "/change", repo_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // The reviewers' prompts come from the installed agent definitions.
  const std::string marker = "Installed-copy marker 7f3c.";
  testing::write_file(skill + "/_zelvo/agents/leo.md", read_file(skill + "/_zelvo/agents/leo.md") + "\n" + marker + "\n");

  // Phase 1, then the reviewer and drift forks' replies.
  r = zelvo({"desk-review", "prepare", "--jobs-dir", jobs_, "--base", "main", "--intent-file",
             sample_ + "/intent.md"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Value manifest = base::json_loads(read_file(jobs_ + "/manifest.json"));
  ASSERT_EQ(manifest["agents"].size(), 4u);
  for (const Value& entry : manifest["agents"]) {
    reply(sample_ + "/replies/" + entry["agent"].get<std::string>() + ".json", entry["output_file"]);
  }
  const Value leo_job = base::json_loads(read_file(jobs_ + "/leo.json"));
  EXPECT_NE(leo_job["system_prompt"].get<std::string>().find(marker), std::string::npos);
  const Value drift_job = base::json_loads(read_file(jobs_ + "/drift_job.json"));
  reply(sample_ + "/drift_output.json", drift_job["output_file"]);

  // Phases 3a to 3c.
  r = zelvo({"desk-review", "classify-and-build-vex-jobs", "--jobs-dir", jobs_});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Value vex_manifest = base::json_loads(read_file(jobs_ + "/vex_jobs/manifest.json"));
  ASSERT_FALSE(vex_manifest["jobs"].empty());
  for (const Value& entry : vex_manifest["jobs"]) reply(sample_ + "/verdicts/apply.json", entry["output_file"]);
  r = zelvo({"desk-review", "apply-verdicts-and-finalize", "--jobs-dir", jobs_, "--platform", "github"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("FINDINGS \u2014 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("src/inventory.py:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Intent drift: "), std::string::npos) << r.out;
  // The day log went to the home directory given.
  EXPECT_EQ(testing::names_in(home_ + "/.config/zelvo/logs").size(), 1u);
}

}  // namespace
}  // namespace zelvo::e2e
