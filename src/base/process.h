// Running outside programs without a shell.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::base {

struct ProcessOptions {
  std::string cwd;                                   // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt) on top of ours
  std::optional<std::string> input;                  // written to the child's standard input; else /dev/null
};

struct ProcessResult {
  bool started = false;     // false when the program could not be run at all
  std::string start_error;  // why not (e.g. "[Errno 2] No such file or directory: 'gh'")
  int exit_code = -1;       // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the arguments as given, never through
// a shell. Standard output and standard error are drained together so that
// neither can block the child. Waits without a time limit.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace zelvo::base
