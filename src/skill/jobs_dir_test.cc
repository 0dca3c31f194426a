// Which files of the jobs directory are a run's own: the sweep of killed
// runs' temporaries takes those of these names alone.
#include "skill/jobs_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::skill {
namespace {

TEST(WrittenByARun, NamesThePhasesFilesAndNoOther) {
  const std::vector<std::string> jobs_own = {
      "manifest.json", "diff_by_file.json", "consolidated_findings_snapshot.json", "listing.txt",
      "drift_intent.json", "drift_job.json", "drift_job.txt", "kai.json", "kai.txt", "zara.json", "leo.txt",
      "maya.json"};
  const std::vector<std::string> vex_own = {"manifest.json", "vex_job_0.json", "vex_job_0.txt", "vex_job_3.json",
                                            "vex_job_9223372036854775807.txt"};
  // The forks' replies and verdicts, the user's files, and names that only
  // look like ours.
  const std::vector<std::string> others = {
      "kai_output.json", "drift_output.json", "vex_verdict_0.json", "notes", "config", "todo", "bob.json", "kai.md",
      "kai", ".kai.json", "kai.json.txt", "drift_job.md", "listing.json", "vex_job_03.json",
      "vex_job_-1.json", "vex_job_+3.json", "vex_job_.json", "vex_job_3", "vex_job_3.md",
      "vex_job_99999999999999999999.json"};
  for (const std::string& name : jobs_own) EXPECT_TRUE(written_by_a_run(name, false)) << name;
  for (const std::string& name : vex_own) EXPECT_TRUE(written_by_a_run(name, true)) << name;
  for (const std::string& name : others) {
    EXPECT_FALSE(written_by_a_run(name, false)) << name;
    EXPECT_FALSE(written_by_a_run(name, true)) << name << " in vex_jobs";
  }
  // Each directory's own names only there.
  for (const char* name : {"listing.txt", "kai.json", "diff_by_file.json"}) {
    EXPECT_FALSE(written_by_a_run(name, true)) << name << " in vex_jobs";
  }
  EXPECT_FALSE(written_by_a_run("vex_job_3.json", false));
}

}  // namespace
}  // namespace zelvo::skill
