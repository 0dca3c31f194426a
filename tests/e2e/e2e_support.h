// Shared helpers of the end-to-end tests: where the built programs are, and
// running them as a user would.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace zelvo::e2e {

// The build directory (ZELVO_BINARY_DIR, which CTest sets); else the
// directory above the test binary's own (<build>/tests/e2e_tests).
std::string binary_dir();
// <build>/bin/<name>
std::string program(const std::string& name);

struct RunOptions {
  std::string cwd;
  std::map<std::string, std::optional<std::string>> env;  // on top of ours; COLUMNS defaults to 80
};

// Runs the built program with the arguments; output and errors captured.
base::ProcessResult run_program(const std::string& name, const std::vector<std::string>& args,
                                RunOptions options = {});

// A repository in `dir` with one commit on branch "main".
void init_repo_with_commit(const std::string& dir);

}  // namespace zelvo::e2e
