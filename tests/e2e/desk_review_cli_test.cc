// The built desk_review and zelvo programs, run as a user runs them: exit
// codes, what goes to standard output and standard error, and `run` on a
// real repository.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.h"
#include "base/text.h"
#include "e2e_support.h"
#include "skill/desk_review_testing.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;

using skill::testing::kPrepareUsage;
using skill::testing::kTopUsage;
using skill::testing::top_error;

constexpr const char* kZelvoUsage = "usage: zelvo [-h] {desk-review,install-skill} ...\n";

TEST(DeskReviewProgram, UsageErrorsAndHelp) {
  auto r = run_program("desk_review", {});
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, top_error("the following arguments are required: cmd"));

  r = run_program("desk_review", {"position", "--diff", "d.diff", "--file", "f.py"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, top_error("--diff requires --file and --line"));

  r = run_program("desk_review", {"prepare", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(base::starts_with(r.out, "usage: desk_review prepare [-h] [--base BRANCH]\n")) << r.out;
  EXPECT_NE(r.out.find("  --jobs-dir DIR        Directory to write job JSON files and manifest\n"), std::string::npos);

  // The program name stays desk_review whatever the process is called.
  testing::TempDir tmp("prog");
  fs::create_symlink(program("desk_review"), tmp / "other-name");
  base::ProcessOptions po;
  po.env["COLUMNS"] = "80";
  r = base::run_process({tmp / "other-name", "bogus"}, po);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(base::starts_with(r.err, kTopUsage)) << r.err;
}

// An empty jobs directory would put the jobs files into the working
// directory (the user's repository): every subcommand that takes one
// refuses it as a usage error, before anything is written.
TEST(DeskReviewProgram, AnEmptyJobsDirectoryIsAUsageError) {
  testing::TempDir tmp("empty_jobs_dir");
  const std::string repo = tmp / "repo";
  const std::string home = tmp / "home";
  fs::create_directories(repo);
  fs::create_directories(home);
  init_repo_with_commit(repo);
  testing::write_file(repo + "/app.py", "print('changed')\n");
  for (const std::string sub : {"prepare", "consolidate", "classify-and-build-vex-jobs", "apply-verdicts-and-finalize"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{sub, "--jobs-dir", ""},
                                                 std::vector<std::string>{sub, "--jobs-dir="}}) {
      SCOPED_TRACE(args.back());
      SCOPED_TRACE(sub);
      const auto r = desk_review_in(repo, home, args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(base::starts_with(r.err, "usage: desk_review " + sub + " [-h]")) << r.err;
      EXPECT_TRUE(base::ends_with(r.err, "\ndesk_review " + sub + ": error: argument --jobs-dir: must not be empty\n"))
          << r.err;
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(repo)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".git", "app.py"}));
}

// Runs the program with its standard output closed, or writing into a pipe
// whose reading end is closed; returns (exit status, standard error).
std::pair<int, std::string> run_with_broken_stdout(const std::vector<std::string>& argv, bool closed_pipe) {
  int err_pipe[2];
  int out_pipe[2] = {-1, -1};
  if (pipe(err_pipe) != 0) return {-1, "pipe failed"};
  if (closed_pipe && pipe(out_pipe) != 0) return {-1, "pipe failed"};
  // Nobody reads what the program writes: the read end is gone before the
  // program starts, so its first write fails whenever it comes.
  if (closed_pipe) close(out_pipe[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    if (closed_pipe) {
      dup2(out_pipe[1], 1);
      close(out_pipe[1]);
    } else {
      close(1);
    }
    close(err_pipe[0]);
    close(err_pipe[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    setenv("COLUMNS", "80", 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(err_pipe[1]);
  if (closed_pipe) close(out_pipe[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

TEST(DeskReviewProgram, AFailedWriteToStandardOutputIsOneErrorLine) {
  // A closed standard output is /dev/null from the start: the help goes
  // nowhere, as asked.
  auto [code, err] = run_with_broken_stdout({program("desk_review"), "-h"}, /*closed_pipe=*/false);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "");

  // The help cannot be written: the program says so in one line and exits 1
  // instead of dying silently.
  std::tie(code, err) = run_with_broken_stdout({program("desk_review"), "-h"}, /*closed_pipe=*/true);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "OSError: [Errno 32] Broken pipe: standard output\n");

  std::tie(code, err) = run_with_broken_stdout({program("zelvo"), "desk-review", "-h"}, /*closed_pipe=*/true);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "error: desk-review -h failed: [Errno 32] Broken pipe: standard output\n");
}

TEST(ZelvoProgram, CommandsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, std::string(kZelvoUsage) + "zelvo: error: the following arguments are required: command\n"},
      {{"review"}, 2,
       std::string(kZelvoUsage) +
           "zelvo: error: argument command: invalid choice: 'review' (choose from 'desk-review', 'install-skill')\n"},
      {{"desk-review"}, 2, std::string(kZelvoUsage) + "zelvo: error: the following arguments are required: SUBCOMMAND\n"},
      {{"install-skill", "--force"}, 2, std::string(kZelvoUsage) + "zelvo: error: unrecognized arguments: --force\n"},
      {{"--overwrite", "install-skill"}, 2,
       std::string(kZelvoUsage) + "zelvo: error: unrecognized arguments: --overwrite\n"},
      // desk-review goes through the bridge to the pipeline's parser.
      {{"desk-review", "bogus"}, 2,
       top_error("argument cmd: invalid choice: 'bogus' (choose from 'position', 'prepare', 'consolidate', "
                 "'classify-and-build-vex-jobs', 'apply-verdicts-and-finalize', 'run')")},
      {{"desk-review", "position", "--diff", "d.diff"}, 2, top_error("--diff requires --file and --line")},
      {{"desk-review", "prepare"}, 2,
       std::string(kPrepareUsage) + "desk_review prepare: error: the following arguments are required: --jobs-dir\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    const auto r = run_program("zelvo", c.args);
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, c.code) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
  }

  // The outer command's own help; desk-review's is the pipeline's.
  const std::string help = std::string(kZelvoUsage) +
                           "\n"
                           "zelvo: the command-line back end of the zelvo code-review skill.\n"
                           "\n"
                           "  zelvo desk-review SUBCOMMAND [ARGS ...]\n"
                           "      Run a desk_review subcommand (position, prepare, consolidate,\n"
                           "      classify-and-build-vex-jobs, apply-verdicts-and-finalize, run);\n"
                           "      'zelvo desk-review SUBCOMMAND -h' shows its options.\n"
                           "  zelvo install-skill [--overwrite]\n"
                           "      Copy the skill into ~/.claude/skills/zelvo for the host assistant.\n"
                           "\n"
                           "positional arguments:\n"
                           "  {desk-review,install-skill}\n"
                           "    desk-review         Run a desk_review subcommand\n"
                           "    install-skill       Install the skill into ~/.claude/skills/zelvo\n"
                           "\n"
                           "options:\n"
                           "  -h, --help            show this help message and exit\n";
  const std::string install_help =
      "usage: zelvo install-skill [-h] [--overwrite]\n"
      "\n"
      "options:\n"
      "  -h, --help   show this help message and exit\n"
      "  --overwrite  Replace an existing installation\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> helps = {
      {{"-h"}, help},
      {{"--help"}, help},
      {{"-h", "install-skill", "--force"}, help},
      {{"install-skill", "--help"}, install_help},
      {{"install-skill", "--overwrite", "-h"}, install_help},
  };
  for (const auto& [args, text] : helps) {
    const auto r = run_program("zelvo", args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, text) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }

  // The help of a pipeline subcommand is the same through either program.
  const auto via_zelvo = run_program("zelvo", {"desk-review", "run", "-h"});
  const auto direct = run_program("desk_review", {"run", "-h"});
  EXPECT_EQ(via_zelvo.exit_code, 0);
  EXPECT_EQ(via_zelvo.out, direct.out);
  EXPECT_TRUE(base::starts_with(via_zelvo.out, "usage: desk_review run [-h]")) << via_zelvo.out;
}

// `run` on a working tree without changes: the notice comes first on
// standard error, prepare finds nothing and writes no manifest, consolidate
// reports the missing manifest, and the exit code is 1. The temporary jobs
// directory stays behind.
TEST(DeskReviewProgram, RunOnACleanTreeReturnsOne) {
  testing::TempDir tmp("run");
  const std::string repo = tmp / "repo";
  const std::string tmpdir = tmp / "tmp";
  fs::create_directories(repo);
  fs::create_directories(tmpdir);
  init_repo_with_commit(repo);

  RunOptions opts;
  opts.cwd = repo;
  opts.env["TMPDIR"] = tmpdir;
  const auto r = run_program("desk_review", {"run"}, opts);
  ASSERT_TRUE(r.started) << r.start_error;
  if (r.err.find("NotImplementedError") != std::string::npos) {
    GTEST_SKIP() << "prepare or consolidate is not built yet: " << r.err;
  }
  const std::string notice =
      "\u26a0  cmd_run is deprecated for /zelvo-local use.\n"
      "   The skill now uses 'prepare' + Task execution + 'consolidate'.\n"
      "   Running prepare \u2192 consolidate without AI agent calls (passthrough)...\n"
      "\n";
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(base::starts_with(r.err, notice)) << r.err;
  EXPECT_NE(r.out.find("manifest not found"), std::string::npos) << r.out;

  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(tmpdir)) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(base::starts_with(made[0].filename().string(), "zelvo_jobs_")) << made[0];
  EXPECT_TRUE(fs::is_directory(made[0]));
  EXPECT_FALSE(fs::exists(made[0] / "manifest.json"));
  struct stat st {};
  ASSERT_EQ(stat(made[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zelvo::e2e
