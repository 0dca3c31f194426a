// A jobs directory is used by one run at a time, its files are read only up
// to a bound, and prepare leaves no copy of the diff behind: the built
// desk_review beside another process that holds the directory, a reply
// far too large, and prepare runs that end well, fail or are killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/dir_lock.h"
#include "base/directory.h"
#include "base/testing.h"
#include "e2e_support.h"

// A namespace of its own: the test files are compiled together in batches.
namespace zelvo::e2e::one_run_at_a_time {
namespace {

namespace fs = std::filesystem;
using base::DirLock;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

const std::string kReply =
    R"j({"status": "findings", "findings": [{"file_path": "app.py", "line_number": 2, "severity": "high", )j"
    R"j("issue": "Prints a secret", "suggestion": "Drop it", "confidence": 0.9, "category": "security", )j"
    R"j("code_replacement": ["print('x')"], "replacement_line_count": 1}]})j";

class OneRunAtATime : public InstalledDeskReview {
 protected:
  OneRunAtATime() : InstalledDeskReview("one_run") {}

  void SetUp() override {
    InstalledDeskReview::SetUp();
    init_repo_with_commit(repo_);
    write_file(repo_ + "/app.py", "print('hello')\nprint('secret')\n");
  }

  // A review up to its Vex verdicts: prepare, leo's reply, Phase 3a and
  // the verdict of every Vex job.
  void prepare_review() {
    ASSERT_EQ(launch({"prepare", "--jobs-dir", "J"}).code, 0);
    write_file(jobs_ + "/leo_output.json", kReply);
    const Outcome classified = launch({"classify-and-build-vex-jobs", "--jobs-dir", "J"});
    ASSERT_EQ(classified.code, 0) << classified.err;
    write_file(jobs_ + "/vex_jobs/vex_verdict_0.json", R"({"verdict": "reject_finding", "reason": "No."})");
  }

  // Every file under the jobs directory with its text.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(jobs_)) {
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path().string());
    }
    return out;
  }

  // The copies of the diff that prepare left in the temporary directory.
  std::vector<std::string> diff_copies() const {
    std::vector<std::string> out;
    for (const std::string& name : zelvo::testing::names_in(tmp_)) {
      if (name.starts_with("zelvo_prepare_")) out.push_back(name);
    }
    return out;
  }

  // The diff copies that process `pid` holds open: what its descriptors
  // lead to in the temporary directory, named or not.
  std::vector<std::string> held_diff_copies(pid_t pid) const {
    std::vector<std::string> out;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path target = fs::read_symlink(it->path(), ec);
      if (!ec && target.string().starts_with(tmp_ + "/zelvo_prepare_")) out.push_back(target.string());
    }
    return out;
  }

  std::string jobs_ = repo_ + "/J";
};

const std::string kBusy = "error: another run is using the jobs directory 'J': wait for it to end\n";

TEST_F(OneRunAtATime, ARunStopsBeforeItTouchesADirectoryThatAnotherRunUses) {
  prepare_review();
  // Every phase writes there: the later two their listing file.
  const std::vector<std::string> writers[] = {{"prepare", "--jobs-dir", "J"},
                                              {"classify-and-build-vex-jobs", "--jobs-dir", "J"},
                                              {"consolidate", "--jobs-dir", "J"},
                                              {"apply-verdicts-and-finalize", "--jobs-dir", "J"}};
  const std::map<std::string, std::string> before = files();

  // Another run writing or reading: every phase stops at once and says why.
  for (const DirLock::Mode mode : {DirLock::Mode::kExclusive, DirLock::Mode::kShared}) {
    const std::optional<DirLock> other = DirLock::try_lock(base::Directory(jobs_), mode);
    ASSERT_TRUE(other);
    for (const std::vector<std::string>& args : writers) {
      SCOPED_TRACE(args[0]);
      const base::ProcessResult r = desk_review(args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.err, kBusy);
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(files(), before);

  // Once the other run has ended, the directory is free again.
  const base::ProcessResult again = desk_review(writers[1]);
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

// A prepare whose git is slow holds the directory while it runs: a second
// prepare stops. Killed, it leaves the directory free although its git
// still runs, and no copy of the diff: the copy it reads lost its name
// when it was made, and SIGKILL leaves none either.
TEST_F(OneRunAtATime, AKilledRunLeavesTheDirectoryFreeAndNoCopyOfTheDiff) {
  const std::string fake = root_ / "fake";
  fs::create_directories(fake);
  const std::string pid_file = root_ / "prepare.pid";
  const std::string go_on = root_ / "go_on";
  // git diff writes the diff, then waits for the test; its parent's process
  // id (prepare's) is noted first.
  write_file(fake + "/git",
             "#!/bin/sh\n"
             "for a in \"$@\"; do\n"
             "  if [ \"$a\" = diff ]; then\n"
             "    echo $PPID >'" + pid_file + ".part' && mv '" + pid_file + ".part' '" + pid_file + "'\n"
             "    PATH=\"${PATH#*:}\" git \"$@\"\n"
             "    while [ ! -e '" + go_on + "' ]; do sleep 0.05; done\n"
             "    exit 0\n"
             "  fi\n"
             "done\n"
             "PATH=\"${PATH#*:}\" exec git \"$@\"\n");
  fs::permissions(fake + "/git", fs::perms::owner_all);
  Launch slow;
  slow.env["PATH"] = fake + ":" + std::getenv("PATH");

  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove(pid_file);
    fs::remove(go_on);
    Outcome first;
    std::thread runner([&] { first = launch({"prepare", "--jobs-dir", "J"}, slow); });
    // Wait until its git is running and the diff has been taken in.
    pid_t pid = 0;
    for (int i = 0; i < 1000 && (pid == 0 || held_diff_copies(pid).empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (pid == 0 && fs::exists(pid_file)) pid = std::stoi(read_file(pid_file));
    }
    ASSERT_NE(pid, 0);
    // The copy it holds has no name from the start.
    const std::vector<std::string> held = held_diff_copies(pid);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].ends_with(" (deleted)")) << held[0];
    EXPECT_EQ(diff_copies(), std::vector<std::string>{});

    const base::ProcessResult second = desk_review({"prepare", "--jobs-dir", "J"});
    EXPECT_EQ(second.exit_code, 2);
    EXPECT_EQ(second.err, kBusy);
    EXPECT_EQ(second.out, "");

    ::kill(pid, sig);
    runner.join();
    EXPECT_EQ(first.code, 128 + sig);
    // Its git still waits; the directory is free all the same.
    const base::ProcessResult third = desk_review({"prepare", "--jobs-dir", "J"});
    EXPECT_EQ(third.exit_code, 0) << third.err;
    write_file(go_on, "");
    EXPECT_EQ(diff_copies(), std::vector<std::string>{});
    for (const std::string& name : diff_copies()) fs::remove(tmp_ + "/" + name);
  }
}

TEST_F(OneRunAtATime, PrepareLeavesNoCopyOfTheDiffWhetherItEndsWellOrFails) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int code;
  };
  const std::string agents = prefix_ + "/share/zelvo/skill/_zelvo/agents";
  const std::vector<Case> cases = {
      {"a review", [] {}, 0},
      {"nothing left after the patterns", [] {}, 0},
      {"agents that cannot be loaded", [&] { fs::rename(agents, root_ / "agents_aside"); }, 1},
      {"a change that is not UTF-8", [&] { write_file(repo_ + "/app.py", "print('caf\xe9')\n"); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::vector<std::string> args = {"prepare", "--jobs-dir", "J"};
    if (c.name == "nothing left after the patterns") args.insert(args.end(), {"--files", "*.md"});
    const Outcome r = launch(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(diff_copies(), std::vector<std::string>{});
  }
}

// A reply, a verdict or Nova's file far larger than any real one (a sparse
// file of 1 TB) is named with the bound, never read until memory runs out.
TEST_F(OneRunAtATime, AFileFarLargerThanAnyReplyIsNamedWithTheBound) {
  prepare_review();
  const auto huge = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  };
  const std::string too_large = "(more than 64 MiB, the most that is read)";
  struct Case {
    std::string file;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"J/leo_output.json", {"consolidate", "--jobs-dir", "J"}},
      {"J/leo_output.json", {"classify-and-build-vex-jobs", "--jobs-dir", "J"}},
      {"nova.json", {"consolidate", "--jobs-dir", "J", "--nova-output", "nova.json"}},
      {"J/vex_jobs/vex_verdict_0.json", {"apply-verdicts-and-finalize", "--jobs-dir", "J"}},
  };
  const std::string reply = read_file(jobs_ + "/leo_output.json");
  const std::string verdict = read_file(jobs_ + "/vex_jobs/vex_verdict_0.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.file);
    write_file(jobs_ + "/leo_output.json", reply);
    write_file(jobs_ + "/vex_jobs/vex_verdict_0.json", verdict);
    huge(repo_ + "/" + c.file);
    const Outcome r = launch(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "OSError: [Errno 27] File too large: '" + c.file + "' " + too_large + "\n");
    fs::remove(repo_ + "/" + c.file);
  }
}

}  // namespace
}  // namespace zelvo::e2e::one_run_at_a_time
