// How the built desk_review stops when something fails under it: standard
// output that cannot be written, a day file that fills up, a git that
// fails or dies; and what it then tells the user.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "e2e_support.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The installed desk_review in a repository whose app.py gained a line,
// run through the shell so that a test can give its standard output a
// place and its process a limit.
class Failures : public InstalledDeskReview {
 protected:
  Failures() : InstalledDeskReview("failures_e2e") {}

  void SetUp() override {
    InstalledDeskReview::SetUp();
    init_repo_with_commit(repo_);
    write_file(repo_ + "/app.py", "import os\nprint('hello')\n");
  }

  struct Run {
    int code;
    std::string err;
  };
  // `shell` runs before desk_review and ends with the redirection of its
  // standard output, e.g. "ulimit -f 8; exec \"$0\" \"$@\" >/dev/full".
  Run run(const std::vector<std::string>& args, const std::string& shell = "exec \"$0\" \"$@\" >/dev/null",
          const std::string& cwd = "") {
    std::vector<std::string> argv = {"/bin/sh", "-c", shell, prefix_ + "/bin/" + program_};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.cwd = cwd.empty() ? repo_ : cwd;
    options.env = env_;
    options.env["HOME"] = home_;
    options.env["TMPDIR"] = tmp_;
    options.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    const base::ProcessResult r = base::run_process(argv, options);
    EXPECT_TRUE(r.started) << r.start_error;
    return {r.exit_code, r.err};
  }
  Run to_full(const std::vector<std::string>& args) { return run(args, "exec \"$0\" \"$@\" >/dev/full"); }

  std::string day_file() const {
    for (const auto& e : fs::directory_iterator(home_ + "/.config/zelvo/logs")) return e.path();
    return "";
  }

  // A `git` first on PATH: `script` for a diff, the real git otherwise.
  void fake_git_diff(const std::string& script) {
    fs::create_directories(root_ / "fake");
    write_file(root_ / "fake/git", "#!/bin/sh\n"
                                   "case \" $* \" in *' diff '*) ;; *) PATH=\"${PATH#*:}\" exec git \"$@\";; esac\n" +
                                       script);
    fs::permissions(root_ / "fake/git", fs::perms::owner_all);
    env_["PATH"] = (root_ / "fake") + ":" + std::getenv("PATH");
  }

  std::map<std::string, std::optional<std::string>> env_ = {{"ZELVO_TELEMETRY_OFF", "1"}};
  std::string program_ = "desk_review";  // the installed program that run() starts
};

TEST_F(Failures, StandardOutputThatCannotBeWrittenStopsBeforeAnyOutsideEffect) {
  // Which git commands run, noted by a git first on PATH.
  fs::create_directories(root_ / "fake");
  const std::string calls = root_ / "git_calls";
  write_file(root_ / "fake/git", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + calls + "'\n"
                                 "PATH=\"${PATH#*:}\" exec git \"$@\"\n");
  fs::permissions(root_ / "fake/git", fs::perms::owner_all);
  env_["PATH"] = (root_ / "fake") + ":" + std::getenv("PATH");

  // prepare: the line before the diff cannot be written, so no diff runs
  // and no temporary diff file is left.
  Run r = to_full({"prepare", "--jobs-dir", "jobs"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "OSError: [Errno 28] No space left on device: standard output\n");
  EXPECT_EQ(read_file(calls), "rev-parse\n");
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_FALSE(fs::exists(repo_ + "/jobs/manifest.json"));

  // consolidate: the review's result is lost, so the after-review step
  // sends nothing. It is seen through the install id that the event
  // creates first; its request goes to a loopback port that refuses it.
  ASSERT_EQ(run({"prepare", "--jobs-dir", "jobs"}).code, 0);
  RefusingPort port;
  env_["ZELVO_TELEMETRY_OFF"] = std::nullopt;
  env_["HTTPS_PROXY"] = env_["https_proxy"] = "http://127.0.0.1:" + std::to_string(port.port());
  const std::string install_id = home_ + "/.config/zelvo/install_id";
  r = to_full({"consolidate", "--jobs-dir", "jobs"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "OSError: [Errno 28] No space left on device: standard output\n");
  EXPECT_FALSE(fs::exists(install_id));
  // Every line went to the day file (no line failed on its way there).
  EXPECT_NE(read_file(day_file()).find("[zelvo] consolidate  no findings from any agent\n"), std::string::npos);

  // The same review with its output written: the event goes out.
  EXPECT_EQ(run({"consolidate", "--jobs-dir", "jobs"}).code, 0);
  EXPECT_TRUE(fs::exists(install_id));
}

TEST_F(Failures, AFailedStandardOutputIsNamedInTheOneErrorLineOfEverySubcommand) {
  fs::copy_file(program("zelvo"), prefix_ + "/bin/zelvo");
  ASSERT_EQ(run({"prepare", "--jobs-dir", "jobs"}).code, 0);
  const std::string failed = "[Errno 28] No space left on device: standard output\n";
  const std::vector<std::vector<std::string>> commands = {
      {"position", "--all"},
      {"prepare", "--jobs-dir", "jobs"},
      {"consolidate", "--jobs-dir", "jobs"},
      {"classify-and-build-vex-jobs", "--jobs-dir", "jobs"},
      {"apply-verdicts-and-finalize", "--jobs-dir", "jobs"},
      {"run"},
      {"-h"},
  };
  // The error is the last line; run tells before it that it is deprecated.
  const auto last_line = [](const std::string& err) {
    const std::size_t at = err.size() < 2 ? std::string::npos : err.rfind('\n', err.size() - 2);
    return at == std::string::npos ? err : err.substr(at + 1);
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    for (const std::string program : {"desk_review", "zelvo"}) {
      program_ = program;
      std::vector<std::string> argv = args;
      std::string expected = "OSError: " + failed;
      if (program == "zelvo") {
        argv.insert(argv.begin(), "desk-review");
        expected = "error: desk-review " + args[0] + " failed: " + failed;
      }
      const Run r = to_full(argv);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(last_line(r.err), expected);
      if (args[0] != "run") {
        EXPECT_EQ(r.err, expected);
      }
    }
  }
  program_ = "zelvo";
  const Run r = to_full({"install-skill"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "OSError: " + failed);
}

TEST_F(Failures, ADayFileThatFillsUpWarnsAndTheNextRunStartsOnALineOfItsOwn) {
  // The day file stands 30 bytes below the limit on file size (in the
  // shell's 512-byte blocks): the first lines of the run tear.
  constexpr std::size_t kLimit = 2048 * 512;
  fs::create_directories(home_ + "/.config/zelvo/logs");
  std::string before;
  while (before.size() < kLimit - 30 - 100) before += std::string(99, 'x') + "\n";
  before += std::string(kLimit - 30 - before.size() - 1, 'y') + "\n";
  const std::string out = root_ / "out";
  Run r = run({"prepare", "--jobs-dir", "jobs"}, "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\" >'" + out + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  // The run above created today's file; it is made to stand at the limit.
  const std::string day = day_file();
  write_file(day, before);
  r = run({"prepare", "--jobs-dir", "jobs"}, "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\" >'" + out + "'");
  ASSERT_EQ(r.code, 0) << r.err;

  const std::string shown = read_file(out);
  const std::vector<std::string_view> lines = base::split_lines(shown);
  const std::string warning = "FileLogger: write to '" + home_ + "/.config/zelvo/logs' failed \u2014 file logging "
                              "disabled: [Errno 27] File too large";
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(base::ends_with(lines[0], "[zelvo] prepare  diffing against main ...")) << lines[0];
  EXPECT_TRUE(base::ends_with(lines[1], warning)) << lines[1];
  // The part of the first line that fitted stays: nothing is cut off a
  // file that other processes append to.
  const std::string torn = read_file(day);
  EXPECT_EQ(torn.size(), kLimit);
  EXPECT_EQ(torn.substr(0, before.size()), before);
  EXPECT_EQ(torn.find('\n', before.size()), std::string::npos);

  // A command that fails before any other flush: the warning still comes,
  // before the error.
  write_file(repo_ + "/jobs/kai_output.json", R"({"status": "clean", "summary": "Nothing", "confidence": 0.5})");
  write_file(repo_ + "/jobs/zara_output.json", "\xff");
  r = run({"consolidate", "--jobs-dir", "jobs"}, "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\" >'" + out + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(base::starts_with(r.err, "DecodeError: ")) << r.err;
  EXPECT_NE(read_file(out).find(warning + "\n"), std::string::npos) << read_file(out);
  EXPECT_EQ(read_file(day), torn);

  // The next run's lines start on a line of their own.
  r = run({"prepare", "--jobs-dir", "jobs"}, "exec \"$0\" \"$@\" >'" + out + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(day), torn + "\n" + read_file(out));
}

TEST_F(Failures, AnIntentFileWithLoneCrLineEndsGivesCriteriaAndADriftJob) {
  write_file(root_ / "intent.md", "# Change\r## Acceptance Criteria\r- prints hello\r\r# Notes\rnone\r");
  ASSERT_EQ(run({"prepare", "--jobs-dir", "jobs", "--intent-file", root_ / "intent.md"}).code, 0);
  EXPECT_EQ(read_file(repo_ + "/jobs/drift_intent.json"),
            "{\n  \"requested\": true,\n  \"acceptance_criteria\": \"- prints hello\"\n}");
  EXPECT_TRUE(fs::exists(repo_ + "/jobs/drift_job.json"));
}

TEST_F(Failures, AFailedGitDiffIsReportedInOneLineThatSaysWhatFailed) {
  struct Case {
    const char* what;
    std::string script;  // the fake git's diff
    std::string err;
  };
  const std::vector<Case> cases = {
      {"killed", "kill -9 $$\n", "error: git diff against 'main' failed: git was killed by signal 9\n"},
      {"fatal after error",
       "echo 'error: inflate: data stream error (incorrect header check)' >&2\n"
       "echo 'error: unable to unpack 0123abcd header' >&2\n"
       "echo 'fatal: unable to read 0123abcd' >&2\nexit 128\n",
       "error: git diff against 'main' failed: unable to read 0123abcd\n"},
      {"error alone", "echo 'error: inflate: data stream error' >&2\nexit 1\n",
       "error: git diff against 'main' failed: inflate: data stream error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_git_diff(c.script);
    const Run r = run({"prepare", "--jobs-dir", "jobs"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }

  // Outside any repository: no advice about options prepare does not have.
  env_.erase("PATH");
  const std::string plain = root_ / "plain";
  fs::create_directories(plain);
  const Run r = run({"prepare", "--jobs-dir", "jobs"}, "exec \"$0\" \"$@\" >/dev/null", plain);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error: not a git repository: run it inside the repository to review\n");
}

TEST_F(Failures, AReplyThatIsNoTextIsNamedInTheError) {
  ASSERT_EQ(run({"prepare", "--jobs-dir", "jobs"}).code, 0);
  write_file(repo_ + "/jobs/kai_output.json", "{\"status\": \"clean\", \"summary\": \"\xff\"}");
  const Run r = run({"consolidate", "--jobs-dir", "jobs"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "DecodeError: 'utf-8' codec can't decode byte 0xff in position 32: invalid start byte in "
            "'jobs/kai_output.json'\n");
}

}  // namespace
}  // namespace zelvo::e2e
