// Shared helpers of the end-to-end tests: where the built programs are,
// running them as a user would, and reading the jobs' text forms as the
// host's reader and a fork read them.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/read_tool_testing.h"
#include "base/testing.h"

namespace zelvo::e2e {

// The build directory (ZELVO_BINARY_DIR, which CTest sets); else the
// directory above the test binary's own (<build>/tests/e2e_tests).
std::string binary_dir();
// <build>/bin/<name>
std::string program(const std::string& name);

struct RunOptions {
  std::string cwd;
  std::map<std::string, std::optional<std::string>> env;  // on top of ours; COLUMNS defaults to 80
  // When above 0, the run is ended after that many seconds (exit code 124),
  // so a program that blocks fails its test instead of hanging the run.
  int time_limit_seconds = 0;
};

// Runs the built program with the arguments; output and errors captured.
base::ProcessResult run_program(const std::string& name, const std::vector<std::string>& args,
                                RunOptions options = {});

// Runs the built desk_review in `repo` with `home` as HOME, telemetry off
// and no user git configuration.
base::ProcessResult desk_review_in(const std::string& repo, const std::string& home,
                                   const std::vector<std::string>& args);

// The host's Read tool, as a fork meets it: `text` in lines (split at LF
// alone), and one call of it (base/read_tool_testing.h).
using zelvo::testing::lf_lines;
using zelvo::testing::read_call;
// The lines of `text` as a reader splits them that splits wherever
// Python's str.splitlines does: at LF, CR LF, a lone CR, a vertical tab, a
// form feed, U+001C to U+001E, NEL (U+0085), U+2028 and U+2029.
std::vector<std::string> reader_lines(std::string_view text);
// How often `part` occurs in `text` (overlapping occurrences counted).
std::size_t count_of(std::string_view text, std::string_view part);

// A text of `chars` characters: `word` again and again, a space between.
std::string words(std::size_t chars, const std::string& word);

// A repository in `dir`, made when missing, with one commit on branch
// "main" that holds `file` (a path inside it) with `text`.
void init_repo_with_commit(const std::string& dir, const std::string& file = "app.py",
                           const std::string& text = "print('hello')\n");

// Whether `line` holds nothing that a reader takes for the end of a line or
// a terminal acts on: no C0 control but tab (so neither LF nor CR), no DEL,
// no C1 control, no U+2028 or U+2029, no bidirectional embedding, override
// or isolate. Said here on its own, not by the program's escaper, so that
// a fault in that escaper cannot hide from the tests that use it.
bool stays_on_its_line(std::string_view line);

// A temporary root holding a repository, <root>/repo, with one commit of
// `file` (as init_repo_with_commit makes it) and an empty home,
// <root>/home. Taken as `const auto& [root, repo, home] = RepoWithOneCommit(...)`.
struct RepoWithOneCommit {
  RepoWithOneCommit(const std::string& tag, const std::string& file, const std::string& text);
  testing::TempDir root;
  std::string repo;
  std::string home;
};

// Lines as a fork reads them (base/read_tool_testing.h).
using zelvo::testing::joined_continuations;

// A text form as a fork takes it apart: the token that line 1 names, the
// headings (the lines "=== <name> · <token> ===") in order, each section's
// text with every continued piece joined to the line before it, and the
// path that the reply section names.
struct ForkView {
  std::string token;
  std::vector<std::string> headings;
  std::map<std::string, std::string> sections;
  std::string reply_path;
  std::string text;  // the whole text form, continued pieces joined
};

// Reads the text form at `path` as a fork told to follow its line 1 does
// (line 1 alone, then page by page with read_call), and checks what it
// meets: every line short, nothing in it unescaped but a CR LF line end,
// a line that begins with the continuation mark only where a long line
// was cut, the end line once and last, the reply section our sentence and
// a path.
ForkView read_as_fork(const std::string& path);

// How the installed desk_review ends a run started with launch().
struct Outcome {
  int code = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// How a run started with launch() is set up beyond its arguments.
struct Launch {
  std::map<std::string, std::string> env;  // on top of ours
  rlim_t file_size_limit = RLIM_INFINITY;
  bool close_stdout = false;  // standard output closed
  bool stdout_full = false;   // standard output is /dev/full
};

// A test with an installed tree of its own, <root>/prefix/{bin,share/zelvo/skill},
// holding the built desk_review and the test agents kai, leo, nova and zara;
// and an empty repository folder, home and temporary directory beside it.
class InstalledDeskReview : public ::testing::Test {
 protected:
  // `tag` names the temporary root.
  explicit InstalledDeskReview(const std::string& tag) : root_(tag) {}
  void SetUp() override;

  // Runs the installed desk_review with `args` in `cwd` (the repository when
  // empty), with the home and temporary directory above, telemetry off and
  // no user git configuration.
  base::ProcessResult desk_review(const std::vector<std::string>& args, const std::string& cwd = "") const;
  // The same as a process of its own, set up as `how` says: standard output
  // and standard error through files, SIGINT, SIGTERM, SIGHUP and SIGQUIT
  // at their usual effect whatever the test runner's, and ended after 60
  // seconds (a run that waits on a FIFO ends instead of hanging the test).
  Outcome launch(const std::vector<std::string>& args, const Launch& how = {}) const;

  testing::TempDir root_;
  std::string prefix_ = root_ / "prefix";
  std::string repo_ = root_ / "repo";
  std::string home_ = root_ / "home";
  std::string tmp_ = root_ / "tmp";
  int time_limit_seconds_ = 0;  // as RunOptions::time_limit_seconds
};

}  // namespace zelvo::e2e
