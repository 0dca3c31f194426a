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
#include <fstream>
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
#include "skill/jobs_dir.h"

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

  // How to launch a prepare whose git diff writes the diff, then waits
  // until the file `go_on` is there; its own process id and its parent's
  // (prepare's) are noted first. Called before the prepare starts: it
  // removes the notes of an earlier round.
  Launch slow_git(const std::string& go_on) {
    const std::string fake = root_ / "fake";
    fs::create_directories(fake);
    fs::remove(pid_file_);
    fs::remove(git_pid_file_);
    write_file(fake + "/git",
               "#!/bin/sh\n"
               "for a in \"$@\"; do\n"
               "  if [ \"$a\" = diff ]; then\n"
               "    echo $$ >'" + git_pid_file_ + ".part' && mv '" + git_pid_file_ + ".part' '" + git_pid_file_ +
                   "'\n"
               "    echo $PPID >'" + pid_file_ + ".part' && mv '" + pid_file_ + ".part' '" + pid_file_ + "'\n"
               "    PATH=\"${PATH#*:}\" git \"$@\"\n"
               "    while [ ! -e '" + go_on + "' ]; do sleep 0.05; done\n"
               "    exit 0\n"
               "  fi\n"
               "done\n"
               "PATH=\"${PATH#*:}\" exec git \"$@\"\n");
    fs::permissions(fake + "/git", fs::perms::owner_all);
    Launch slow;
    slow.env["PATH"] = fake + ":" + std::getenv("PATH");
    return slow;
  }

  // Starts in `runner` a prepare whose git is slow_git(go_on), its outcome
  // to go to `outcome`, and gives its process id once it has taken the diff
  // in. When that does not come within a minute: fails the test, lets the
  // prepare end and gives 0.
  pid_t start_slow_prepare(const std::string& go_on, std::thread& runner, Outcome& outcome) {
    const Launch slow = slow_git(go_on);
    runner = std::thread([this, slow, &outcome] { outcome = launch({"prepare", "--jobs-dir", "J"}, slow); });
    const pid_t pid = wait_for_slow_git();
    if (pid == 0) {
      ADD_FAILURE() << "prepare's git did not take the diff in";
      end_slow_git(go_on);
      runner.join();
    }
    return pid;
  }

  // The process id of the prepare whose slow git runs, once the diff has
  // been taken in; 0 when that does not come within a minute.
  pid_t wait_for_slow_git() const {
    pid_t pid = 0;
    for (int i = 0; i < 6000; ++i) {
      if (pid == 0 && fs::exists(pid_file_)) pid = std::stoi(read_file(pid_file_));
      if (pid != 0 && !held_diff_copies(pid).empty()) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  // Lets the slow git end, and waits until it has: no process of the test
  // outlives it, the git of a prepare that was killed included. Each round
  // names a `go_on` of its own, so that none is removed before its git saw it.
  void end_slow_git(const std::string& go_on) const {
    write_file(go_on, "");
    if (!fs::exists(git_pid_file_)) return;  // it never ran
    const pid_t git = std::stoi(read_file(git_pid_file_));
    const auto running = [git] {
      if (::kill(git, 0) != 0) return false;
      // Ended, and not yet reaped by whoever took it over from prepare; a
      // process whose entry goes while it is read has ended too.
      std::ifstream in("/proc/" + std::to_string(git) + "/stat");
      std::string stat;
      std::getline(in, stat);
      const std::size_t paren = stat.rfind(')');
      return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    };
    // Once it has ended its process id may soon be another's: it is not
    // looked at again.
    for (int i = 0; i < 3000; ++i) {
      if (!running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the fake git did not end";
    ::kill(git, SIGKILL);
  }

  std::string jobs_ = repo_ + "/J";
  std::string pid_file_ = root_ / "prepare.pid";
  std::string git_pid_file_ = root_ / "git.pid";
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

  // Another run: every phase stops at once and says why.
  {
    const std::optional<DirLock> other = DirLock::try_lock(base::Directory(jobs_));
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
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string go_on = root_ / ("go_on_" + std::to_string(sig));
    Outcome first;
    std::thread runner;
    const pid_t pid = start_slow_prepare(go_on, runner, first);
    if (pid == 0) return;
    // The copy it holds has no name from the start.
    const std::vector<std::string> held = held_diff_copies(pid);
    EXPECT_EQ(held.size(), 1u);
    for (const std::string& copy : held) EXPECT_TRUE(copy.ends_with(" (deleted)")) << copy;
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
    end_slow_git(go_on);
    EXPECT_EQ(diff_copies(), std::vector<std::string>{});
    for (const std::string& name : diff_copies()) fs::remove(tmp_ + "/" + name);
  }
}

// A jobs directory moved away while prepare runs, and another made at its
// path for a second prepare: the first run never writes the new one (it
// holds the one that moved) and stops, saying so; the second run's files
// stay as it left them.
TEST_F(OneRunAtATime, ARunWhoseDirectoryIsMovedNeverWritesTheNewOne) {
  const std::string go_on = root_ / "go_on";
  Outcome first;
  std::thread runner;
  if (start_slow_prepare(go_on, runner, first) == 0) return;
  fs::rename(jobs_, repo_ + "/J_moved");
  write_file(repo_ + "/app.py", "print('hello')\nprint('the second run')\n");
  const base::ProcessResult second = desk_review({"prepare", "--jobs-dir", "J"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  const std::map<std::string, std::string> seconds = files();
  EXPECT_TRUE(seconds.count(jobs_ + "/manifest.json"));

  end_slow_git(go_on);
  runner.join();
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.err,
            "error: the jobs directory 'J' was moved away while this run used it: stopped before writing its "
            "files; what stands at 'J' now is not this run's\n");
  EXPECT_EQ(files(), seconds);
  EXPECT_FALSE(fs::exists(repo_ + "/J_moved/manifest.json"));
}

// What killed runs left under the temporary names of the jobs directory's
// files goes with the next run that holds the directory, whichever phase
// it runs, and nothing else: not a user's file named like a temporary, nor
// another name of a file of theirs.
TEST_F(OneRunAtATime, AKilledRunsTemporariesGoWithTheNextRunThatHoldsTheDirectory) {
  prepare_review();
  const std::vector<std::string> left = {"J/.kai.json-a1B2c3.tmp",
                                         "J/.kai.txt-a1B2c3.tmp",
                                         "J/.manifest.json-000000.tmp",
                                         "J/.listing.txt-xYz789.tmp",
                                         "J/vex_jobs/.vex_job_3.json-ZZZZZZ.tmp",
                                         "J/vex_jobs/.manifest.json-q1w2e3.tmp"};
  const std::vector<std::string> others = {"J/.kai.json-a1B2c.tmp",      "J/kai.json-a1B2c3.tmp",
                                           "J/.notes-abcdef.txt",        "J/vex_jobs/.x-abc_ef.tmp",
                                           "J/.notes-abc123.tmp",        "J/.config-backup.tmp",
                                           "J/vex_jobs/.todo-stu901.tmp", "J/.leo_output.json-abc123.tmp",
                                           "J/vex_jobs/.listing.txt-abc123.tmp"};
  for (const std::string& name : left) write_file(repo_ + "/" + name, "a whole copy of the change");
  for (const std::string& name : others) write_file(repo_ + "/" + name, "not ours");
  write_file(root_ / "mine.txt", "not ours");
  fs::create_hard_link(root_ / "mine.txt", jobs_ + "/.diff_by_file.json-link00.tmp");

  const Outcome run = launch({"consolidate", "--jobs-dir", "J"});
  ASSERT_EQ(run.code, 0) << run.err;
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(repo_ + "/" + name)) << name;
  for (const std::string& name : others) EXPECT_EQ(read_file(repo_ + "/" + name), "not ours") << name;
  EXPECT_EQ(read_file(jobs_ + "/.diff_by_file.json-link00.tmp"), "not ours");
}

// Every file that the phases write in the jobs directory is one whose
// temporaries the sweep takes: only the forks' replies and verdicts are
// not.
TEST_F(OneRunAtATime, EveryFileTheRunsWriteIsOneOfTheirOwnNaming) {
  write_file(root_ / "intent.md", "# Change\n\n## Acceptance Criteria\n- app.py prints no secret\n");
  ASSERT_EQ(launch({"prepare", "--jobs-dir", "J", "--intent-file", root_ / "intent.md"}).code, 0);
  write_file(jobs_ + "/leo_output.json", kReply);
  ASSERT_EQ(launch({"classify-and-build-vex-jobs", "--jobs-dir", "J"}).code, 0);
  write_file(jobs_ + "/vex_jobs/vex_verdict_0.json", R"({"verdict": "reject_finding", "reason": "No."})");
  ASSERT_EQ(launch({"apply-verdicts-and-finalize", "--jobs-dir", "J"}).code, 0);

  const std::map<std::string, std::string> written = files();
  for (const std::string name : {"drift_job.txt", "leo.txt", "listing.txt", "vex_jobs/vex_job_0.txt"}) {
    EXPECT_TRUE(written.count(jobs_ + "/" + name)) << name;
  }
  for (const auto& [path, text] : written) {
    const fs::path relative = fs::relative(path, jobs_);
    const std::string name = relative.filename().string();
    if (name == "leo_output.json" || name == "vex_verdict_0.json") continue;
    EXPECT_TRUE(skill::written_by_a_run(name, relative.has_parent_path())) << relative;
  }
}

TEST_F(OneRunAtATime, PrepareLeavesNoCopyOfTheDiffWhetherItEndsWellOrFails) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> more_args;  // after prepare's --jobs-dir
    int code;
  };
  const std::string agents = prefix_ + "/share/zelvo/skill/_zelvo/agents";
  const std::vector<Case> cases = {
      {"a review", [] {}, {}, 0},
      {"nothing left after the patterns", [] {}, {"--files", "*.md"}, 0},
      {"agents that cannot be loaded", [&] { fs::rename(agents, root_ / "agents_aside"); }, {}, 1},
      {"a change that is not UTF-8", [&] { write_file(repo_ + "/app.py", "print('caf\xe9')\n"); }, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::vector<std::string> args = {"prepare", "--jobs-dir", "J"};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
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
