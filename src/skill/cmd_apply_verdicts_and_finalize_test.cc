// The apply command under memory that runs out: whatever it was doing, it
// either ends well or names what it was handling.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/value.h"
#include "core/models.h"
#include "skill/jobs_dir.h"
#include "skill/options.h"
#include "skill/snapshot_record.h"
#include "skill/verdicts.h"
#include "skill/vex_jobs.h"

namespace zelvo::skill {
namespace {

using base::Value;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// How a child's run ended, as its exit status says.
enum Ended { kDone = 0, kNamed = 1, kOther = 2, kNoLimit = 3, kUnnamed = 4 };

// Kai's finding on line 2 of app.py, with `issue` as its issue. (Unused
// where the tests are skipped.)
[[maybe_unused]] zelvo_core::comments::models::ConsolidatedFinding kais_finding(std::string issue) {
  zelvo_core::comments::models::ConsolidatedFinding f;
  f.file_path = "app.py";
  f.line_number = 2;
  f.severity = "high";
  f.issue = std::move(issue);
  f.suggestion = "Fix it.";
  f.confidence = 0.9;
  f.category = "security";
  f.attribution = {{"kai", "security"}};
  return f;
}

// Runs apply with room for `extra` bytes more than the test holds (in a
// fresh run of the test binary: zelvo::testing::run_alone_with_room), and
// hands `seen` how it ended and what it said. (Unused where the test is
// skipped.)
[[maybe_unused]] void run_with_room(rlim_t extra, const ParsedOptions& options, const std::string& root,
                                    const std::function<void(int ended, const std::string& said)>& seen) {
  zelvo::testing::run_quietly_alone_with_room(
      extra,
      [&](std::string& text) {
        int ended = kOther;
        try {
          ended = detail::cmd_apply_verdicts_and_finalize(options, root) == 0 ? kDone : kOther;
          text = "ended well";
        } catch (const base::OSError& e) {
          text = e.what();
          ended = text.starts_with("[Errno 12] Cannot allocate memory: '") ? kNamed : kOther;
        } catch (const std::bad_alloc&) {
          text = "no file named";
          ended = kUnnamed;
        } catch (const std::exception& e) {
          text = std::string("not an OSError: ") + e.what();
        }
        return ended;
      },
      [&](int status, const std::string& said) {
        seen(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0), said);
      });
}

// A finding whose issue is one line of 8 MiB goes through apply under
// limits from far too little room to plenty: every run that cannot finish
// says memory ran out, naming the snapshot (while it is read and its
// findings handled), the listing (while it is written) or no file.
TEST(ApplyCommandMemory, MemoryThatRunsOutNamesWhatWasHandled) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  TempDir dir("apply_memory");
  const std::string root = dir / "repo";
  const std::string jobs = dir / "jobs";
  zelvo_core::comments::models::ConsolidatedFinding f = kais_finding(std::string(std::size_t{8} << 20, 'x'));
  Value snapshot = Value::array();
  snapshot.push_back(serialise_finding(f));
  f = {};
  write_file(jobs + "/consolidated_findings_snapshot.json", base::json_dumps_jobs(snapshot));
  snapshot = Value();
  write_file(jobs + "/diff_by_file.json",
             base::json_dumps_jobs(Value{{"app.py", "diff --git a/app.py b/app.py\n@@ -1,2 +1,3 @@\n a\n+b\n c\n"}}));
  write_file(root + "/app.py", "a\nb\nc\n");

  ParsedOptions options;
  options.cmd = "apply-verdicts-and-finalize";
  options.jobs_dir = jobs;
  // The fresh runs have directories of their own: the file's place in it.
  const std::vector<std::string> named = {"/jobs/consolidated_findings_snapshot.json'", "/jobs/listing.txt'"};
  bool ran_out = false;
  bool done = false;
  bool seen_all = true;
  for (const rlim_t mib : {1, 8, 16, 24, 32, 40, 48, 64, 256}) {
    run_with_room(rlim_t{mib} << 20, options, root, [&](int ended, const std::string& text) {
      EXPECT_NE(ended, kNoLimit);
      EXPECT_TRUE(ended == kDone || ended == kNamed || ended == kUnnamed)
          << mib << " MiB: status " << ended << ": " << text;
      if (ended == kNamed) {
        ran_out = true;
        EXPECT_TRUE(text.ends_with(named[0]) || text.ends_with(named[1])) << mib << " MiB: " << text;
      } else if (ended == kDone) {
        done = true;
      } else if (ended != kUnnamed) {
        seen_all = false;
      }
    });
  }
  EXPECT_TRUE(ran_out);
  EXPECT_TRUE(done);
  EXPECT_TRUE(seen_all);
#endif
}

// A verdict whose reason is one line of 16 MiB: memory that runs out while
// it is read or applied names the verdict, never the snapshot; only the
// listing may be named besides, while it is written, or no file.
TEST(ApplyCommandMemory, MemoryThatRunsOutOnAVerdictNamesTheVerdict) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  TempDir dir("apply_memory");
  const std::string root = dir / "repo";
  const std::string jobs = dir / "jobs";
  const zelvo_core::comments::models::ConsolidatedFinding f = kais_finding("The loop reads past the end.");
  write_file(jobs + "/consolidated_findings_snapshot.json", base::json_dumps_jobs(Value::array({serialise_finding(f)})));
  write_file(jobs + "/diff_by_file.json",
             base::json_dumps_jobs(Value{{"app.py", "diff --git a/app.py b/app.py\n@@ -1,2 +1,3 @@\n a\n+b\n c\n"}}));
  write_file(root + "/app.py", "a\nb\nc\n");
  const std::string verdict = jobs + "/vex_jobs/vex_verdict_0.json";
  write_file(jobs + "/vex_jobs/manifest.json",
             base::json_dumps_jobs(Value{{"jobs", Value::array({Value{{"finding_index", 0},
                                                                      {"job_file", jobs + "/vex_jobs/vex_job_0.json"},
                                                                      {"output_file", verdict}}})},
                                         {"skipped_indices", Value::array()}}));
  write_file(verdict, R"({"verdict": "reject_finding", "reason": ")" + std::string(std::size_t{16} << 20, 'x') + "\"}");

  ParsedOptions options;
  options.cmd = "apply-verdicts-and-finalize";
  options.jobs_dir = jobs;
  bool verdict_named = false;
  bool done = false;
  for (const rlim_t mib : {1, 16, 32, 48, 64, 96, 128, 512}) {
    run_with_room(rlim_t{mib} << 20, options, root, [&](int ended, const std::string& text) {
      EXPECT_TRUE(ended == kDone || ended == kNamed || ended == kUnnamed)
          << mib << " MiB: status " << ended << ": " << text;
      if (ended == kNamed) {
        const bool names_verdict = text.ends_with("/jobs/vex_jobs/vex_verdict_0.json'");
        verdict_named = verdict_named || names_verdict;
        EXPECT_TRUE(names_verdict || text.ends_with("/jobs/listing.txt'")) << mib << " MiB: " << text;
      } else if (ended == kDone) {
        done = true;
      }
    });
  }
  EXPECT_TRUE(verdict_named);
  EXPECT_TRUE(done);
#endif
}

}  // namespace
}  // namespace zelvo::skill
