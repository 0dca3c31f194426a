// What the built desk_review writes while it holds its output back: every
// line is out before git starts and before anything goes to standard
// error, and git runs only for the commands that need the repository.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "e2e_support.h"
#include "skill/consolidate_testing.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

std::string real_git() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    const std::string candidate = dir + "/git";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The installed desk_review in a repository whose app.py gained a line,
// with a `git` first on PATH that notes each call and, for a diff, what
// desk_review's standard output file and day file held when it started,
// before it hands over to the real git.
class HeldOutput : public InstalledDeskReview {
 protected:
  HeldOutput() : InstalledDeskReview("held_output_e2e") {}

  void SetUp() override {
    InstalledDeskReview::SetUp();
    git_ = real_git();
    ASSERT_FALSE(git_.empty());
    init_repo_with_commit(repo_);
    write_file(repo_ + "/app.py", "import os\nprint('hello')\n");
    fs::create_directories(root_ / "fake");
    write_file(root_ / "fake/git",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$*\" >>'" + calls_ + "'\n"
               "case \" $* \" in *' diff '*)\n"
               "  { echo '-- stdout'; cat '" + out_ + "'; echo '-- day file'; cat \"$HOME\"/.config/zelvo/logs/*.log; }"
               " >>'" + seen_ + "';;\n"
               "esac\n"
               "exec '" + git_ + "' \"$@\"\n");
    fs::permissions(root_ / "fake/git", fs::perms::owner_all);
  }

  // Runs desk_review with standard output and standard error both into
  // out_ (one file, so their order shows), the fake git first on PATH.
  int run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + out_ + "' 2>&1",
                                     prefix_ + "/bin/desk_review"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.cwd = repo_;
    options.env["HOME"] = home_;
    options.env["TMPDIR"] = tmp_;
    options.env["ZELVO_TELEMETRY_OFF"] = "1";
    options.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    options.env["COLUMNS"] = "80";
    options.env["PATH"] = (root_ / "fake") + ":" + std::getenv("PATH");
    const base::ProcessResult r = base::run_process(argv, options);
    EXPECT_TRUE(r.started) << r.start_error;
    return r.exit_code;
  }

  std::string git_;
  std::string out_ = root_ / "out";
  std::string calls_ = root_ / "git_calls";
  std::string seen_ = root_ / "seen_by_git";
};

TEST_F(HeldOutput, EveryLineIsOutBeforeGitStartsAndWhenTheCommandEnds) {
  ASSERT_EQ(run({"prepare", "--jobs-dir", "jobs"}), 0) << read_file(out_);
  EXPECT_EQ(read_file(calls_),
            "rev-parse --show-toplevel\n"
            "-c core.quotePath=false -c core.fsmonitor=false diff --no-color --no-ext-diff --no-textconv "
            "--src-prefix=a/ --dst-prefix=b/ --end-of-options main -- .\n");

  // When git diff started, the line announcing it was in both files.
  const std::string seen_text = read_file(seen_);
  const std::vector<std::string_view> seen = base::split_lines(seen_text);
  ASSERT_EQ(seen.size(), 4u) << seen_text;
  EXPECT_EQ(seen[0], "-- stdout");
  EXPECT_TRUE(base::ends_with(seen[1], ") [zelvo] prepare  diffing against main ...")) << seen[1];
  EXPECT_EQ(seen[2], "-- day file");
  EXPECT_EQ(seen[3], seen[1]);

  // At the end every line is in both, the same bytes in the same order.
  const std::string out = read_file(out_);
  EXPECT_NE(out.find(") [zelvo] prepare  done  jobs_dir=jobs  agents=3  files=1\n"), std::string::npos) << out;
  std::string day;
  for (const auto& e : fs::directory_iterator(home_ + "/.config/zelvo/logs")) day += read_file(e.path());
  EXPECT_EQ(day, out);
}

TEST_F(HeldOutput, StandardErrorKeepsItsPlaceAmongTheLines) {
  ASSERT_EQ(run({"prepare", "--jobs-dir", "jobs"}), 0) << read_file(out_);
  // kai's reply comes first and is clean; leo names a file outside the
  // diff, whose audit line goes to standard error before leo's findings
  // are counted.
  write_file(repo_ + "/jobs/kai_output.json", R"({"status": "clean", "summary": "Nothing", "confidence": 0.5})");
  write_file(repo_ + "/jobs/leo_output.json",
             skill::testing::findings_reply({skill::testing::finding_item("docs/x.md", 1, "stale")}));
  ASSERT_EQ(run({"consolidate", "--jobs-dir", "jobs"}), 0) << read_file(out_);
  const std::string out = read_file(out_);
  const std::size_t kai = out.find("[zelvo] consolidate  agent=kai  clean");
  const std::size_t audit = out.find("[zelvo-local][tool-audit] agent=leo referenced out-of-diff path(s): \"docs/x.md\"\n");
  const std::size_t leo = out.find("[zelvo] consolidate  agent=leo  1 finding(s) parsed");
  ASSERT_NE(kai, std::string::npos) << out;
  ASSERT_NE(audit, std::string::npos) << out;
  ASSERT_NE(leo, std::string::npos) << out;
  EXPECT_LT(kai, audit);
  EXPECT_LT(audit, leo);
  EXPECT_EQ(out[audit - 1], '\n');  // a line of its own
}

TEST_F(HeldOutput, GitRunsOnlyForCommandsThatNeedTheRepository) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(run({"consolidate", "--help"}), 0);
  EXPECT_EQ(run({"position", "--diff", "none.diff", "--file", "a.py", "--line", "1"}), 2);
  EXPECT_FALSE(fs::exists(calls_)) << read_file(calls_);

  run({"position", "--all"});  // the fixtures lie under the repository
  EXPECT_EQ(read_file(calls_), "rev-parse --show-toplevel\n");
}

}  // namespace
}  // namespace zelvo::e2e
