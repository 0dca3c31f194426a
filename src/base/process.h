// Running outside programs without a shell.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::base {

struct ProcessOptions {
  std::string cwd;                                   // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt) on top of ours
  std::optional<std::string> input;                  // written to the child's standard input; else /dev/null
  // When set, standard output is handed to it piece by piece as it arrives
  // (and `out` stays empty), so that a large output can be worked on while
  // the child still runs. An exception it throws ends the child and leaves
  // run_process.
  std::function<void(std::string_view)> on_stdout;
};

struct ProcessResult {
  bool started = false;     // false when the program could not be run at all
  std::string start_error;  // why not (e.g. "[Errno 2] No such file or directory: 'gh'")
  int start_errno = 0;      // the errno behind start_error, 0 when there is none
  int exit_code = -1;       // exit status, or 128 + signal number
  int signal = 0;           // the signal that ended the child, 0 when it exited
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the arguments as given, never through
// a shell. Standard output and standard error are drained together so that
// neither can block the child. Waits without a time limit. Before the child
// starts, what the process holds back is written out (base/held_output.h),
// and the error of a failed write to standard output is thrown.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Raises the start failure of `r` as the OSError kind of its errno
// (FileNotFoundError for a missing program, and so on), with its text.
[[noreturn]] void throw_start_error(const ProcessResult& r);

}  // namespace zelvo::base
