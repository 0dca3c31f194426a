// Phase 3a under memory that runs out: whatever it was doing, it either
// ends well or ends as a failure that says memory ran out, never as an
// abort.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"
#include "base/value.h"
#include "skill/consolidate_testing.h"
#include "skill/options.h"
#include "skill/prepare_testing.h"
#include "skill/vex_jobs.h"

namespace zelvo::skill {
namespace {

using base::Value;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// How a fresh run of the command ended, as its exit status says.
enum PhaseEnded { kPhaseDone = 0, kNamedSnapshot = 1, kRanOut = 2, kPhaseOther = 4 };

// One reply of many findings goes through Phase 3a under limits from far
// too little room to plenty. A run that cannot finish ends as a memory
// failure, named for the snapshot while its findings are made into it;
// none aborts, not even when memory runs out with the snapshot half made
// (its value then goes while the failure unwinds).
TEST(ClassifyCommandMemory, EndsWellOrSaysMemoryRanOutNeverAborts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  TempDir dir("classify_memory");
  const std::string jobs = dir / "jobs";
  const std::string agents = dir / "agents";
  testing::write_agents(agents);
  testing::write_diff_map(jobs, {{"app.py", "diff --git a/app.py b/app.py\n@@ -1,2 +1,3 @@\n a\n+b\n c\n"}});
  testing::write_manifest_for(jobs, {"leo"});
  constexpr int kFindings = 40000;
  {
    std::vector<Value> items;
    for (int i = 0; i < kFindings; ++i) {
      items.push_back(testing::finding_item("src/m" + std::to_string(i % 300) + ".py", (i / 300) * 10 + 1,
                                            "Issue " + std::to_string(i) + ": reads past the buffer's end."));
    }
    write_file(testing::reply_file(jobs, "leo"), testing::findings_reply(items));
  }
  ParsedOptions options;
  options.cmd = "classify-and-build-vex-jobs";
  options.jobs_dir = jobs;
  options.max_vex_forks = DEFAULT_MAX_VEX_FORKS;

  int named_snapshot = 0;
  bool done = false;
  // From room enough to read the reply but not to make its snapshot (where
  // the half-made snapshot went while the failure unwound) to plenty.
  for (const rlim_t mib : {12, 16, 20, 24, 256}) {
    zelvo::testing::run_quietly_alone_with_room(
        rlim_t{mib} << 20,
        [&](std::string& text) {
          int ended = kPhaseOther;
          try {
            ended = detail::cmd_classify_and_build_vex_jobs(options, {dir / "repo", agents}) == 0 ? kPhaseDone : kPhaseOther;
          } catch (const std::exception& e) {
            text = base::error_text(e);
            if (text.ends_with("/jobs/consolidated_findings_snapshot.json'")) {
              ended = kNamedSnapshot;
            } else if (base::is_memory_failure(e)) {
              ended = kRanOut;
            }
          }
          return ended;
        },
        [&](int status, const std::string& said) {
          ASSERT_TRUE(WIFEXITED(status)) << mib << " MiB: ended by signal " << WTERMSIG(status) << ": " << said;
          const int ended = WEXITSTATUS(status);
          EXPECT_NE(ended, kPhaseOther) << mib << " MiB: " << said;
          done = done || ended == kPhaseDone;
          if (ended == kNamedSnapshot) ++named_snapshot;
        });
  }
  EXPECT_TRUE(done);
  // Memory ran out while the snapshot was being made.
  EXPECT_GT(named_snapshot, 0);
#endif
}

}  // namespace
}  // namespace zelvo::skill
