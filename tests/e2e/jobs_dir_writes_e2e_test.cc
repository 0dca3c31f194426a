// Files of the jobs directory appear whole or not at all, as the built
// desk_review writes them: a re-run of prepare that fails part-way (a full
// disk, a file-size limit) leaves every file whole, links and FIFOs standing
// at job names are replaced, and a closed standard output is not taken over
// by the day file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "base/text.h"
#include "e2e_support.h"
#include "skill/prepare_testing.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using zelvo::testing::names_in;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

class JobsDirWrites : public InstalledDeskReview {
 protected:
  JobsDirWrites() : InstalledDeskReview("jobs_dir_writes") {}

  // Every JSON file of the jobs directory parses, and every text form ends
  // with its end line: none is empty or cut short.
  void expect_all_whole(const std::string& jobs) const {
    for (const std::string& name : names_in(jobs)) {
      const std::string text = read_file(jobs + "/" + name);
      if (name.ends_with(".json")) {
        EXPECT_TRUE(base::json_parse(text).ok) << name << " is not whole: " << text.size() << " bytes";
      } else {
        EXPECT_TRUE(name.ends_with(".txt")) << "unexpected file " << name;
        EXPECT_TRUE(std::regex_search(text, std::regex("\n=== END OF JOB \u00b7 [0-9a-f]{8} ===$")))
            << name << " is not whole";
      }
    }
  }

  std::string jobs_ = repo_ + "/J";
};

TEST_F(JobsDirWrites, AFailedOrOddRunLeavesEveryFileWholeAndTouchesNothingElse) {
  skill::testing::make_review_repo(repo_);
  write_file(root_ / "intent.md", "# Change\n\n## Acceptance Criteria\n- keep.txt says TWO\n");
  const std::vector<std::string> prepare = {"prepare", "--jobs-dir", "J", "--intent-file", root_ / "intent.md"};
  const std::string outside = root_ / "outside.txt";

  struct Case {
    std::string name;
    std::function<void()> arrange;  // after a first, complete run
    Launch launch;
    std::function<void(const Outcome&)> check;
  };
  const std::string shim = binary_dir() + "/tests/libzelvo_disk_full_shim.so";
  const std::vector<Case> cases = {
      {"a disk that fills up part-way", [] {},
       {{{"LD_PRELOAD", shim},
         {"ASAN_OPTIONS", "verify_asan_link_order=0"},
         {"ZELVO_TEST_FULL_DIR", repo_ + "/J"},
         {"ZELVO_TEST_FULL_AFTER", "9000"}}},
       [&](const Outcome& r) {
         EXPECT_EQ(r.code, 1);
         EXPECT_NE(r.err.find("No space left on device: 'J/"), std::string::npos) << r.err;
       }},
      {"a file-size limit", [] {},
       {{}, 4096},
       [&](const Outcome& r) {
         EXPECT_EQ(r.code, 1) << "no death by SIGXFSZ";
         EXPECT_NE(r.err.find("File too large: 'J/"), std::string::npos) << r.err;
       }},
      {"links and a FIFO at job names",
       [&] {
         write_file(outside, "not a job");
         for (const char* name : {"leo.json", "kai.json", "zara.json", "diff_by_file.json"}) {
           fs::remove(jobs_ + "/" + name);
         }
         fs::create_symlink(outside, jobs_ + "/leo.json");
         fs::create_symlink(root_ / "nowhere", jobs_ + "/diff_by_file.json");
         fs::create_hard_link(outside, jobs_ + "/kai.json");
         ASSERT_EQ(::mkfifo((jobs_ + "/zara.json").c_str(), 0600), 0);
       },
       {},
       [&](const Outcome& r) {
         EXPECT_EQ(r.code, 0) << r.err;
         EXPECT_EQ(read_file(outside), "not a job");
         EXPECT_FALSE(fs::exists(root_ / "nowhere"));
         for (const char* name : {"leo.json", "kai.json", "zara.json", "diff_by_file.json"}) {
           EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(jobs_ + "/" + name))) << name;
         }
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(jobs_);
    const Outcome first = launch(prepare);
    ASSERT_EQ(first.code, 0) << first.err;
    const std::vector<std::string> names = names_in(jobs_);
    std::map<std::string, std::string> before;
    for (const std::string& name : names) before[name] = read_file(jobs_ + "/" + name);
    c.arrange();
    // The re-run's change differs, so that every file's text is new.
    write_file(repo_ + "/keep.txt", "one\nTWO\nthree\nfour\n");
    zelvo::testing::run_git(repo_, {"add", "keep.txt"});

    const Outcome again = launch(prepare, c.launch);
    c.check(again);
    // A run that failed in its commit has taken the earlier manifest away.
    const bool manifest_left = fs::exists(jobs_ + "/manifest.json");
    std::vector<std::string> expected = names;
    if (again.code != 0 && !manifest_left) std::erase(expected, "manifest.json");
    EXPECT_EQ(names_in(jobs_), expected) << "no temporary file is left, nothing else is missing";
    expect_all_whole(jobs_);
    if (again.code != 0) {
      // A job and its text form come and go together, and no new job stands
      // beside the earlier run's manifest.
      for (const char* agent : {"kai", "leo", "zara"}) {
        const bool json_new = read_file(jobs_ + "/" + agent + ".json") != before[std::string(agent) + ".json"];
        const bool text_new = read_file(jobs_ + "/" + agent + ".txt") != before[std::string(agent) + ".txt"];
        EXPECT_EQ(json_new, text_new) << agent;
        if (manifest_left) {
          EXPECT_FALSE(json_new) << agent;
        }
      }
    }
    write_file(repo_ + "/keep.txt", "one\nTWO\nthree\n");
    zelvo::testing::run_git(repo_, {"add", "keep.txt"});
  }
}

TEST_F(JobsDirWrites, AClosedStandardOutputLeavesEachLineOnceInTheDayFile) {
  skill::testing::make_review_repo(repo_);
  Launch closed;
  closed.close_stdout = true;
  const Outcome r = launch({"prepare", "--jobs-dir", "J"}, closed);
  ASSERT_EQ(r.code, 0) << r.err;
  std::string day;
  for (const auto& e : fs::directory_iterator(home_ + "/.config/zelvo/logs")) day += read_file(e.path());
  const std::vector<std::string_view> lines = base::split_lines(day);
  ASSERT_EQ(lines.size(), 6u) << day;  // diffing, to review, three agents, done
  EXPECT_NE(lines.back().find("prepare  done"), std::string_view::npos);
}

}  // namespace
}  // namespace zelvo::e2e
