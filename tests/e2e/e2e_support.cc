#include "e2e_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing.h"

namespace zelvo::e2e {

std::string binary_dir() {
  if (const char* dir = std::getenv("ZELVO_BINARY_DIR"); dir && *dir) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

std::string program(const std::string& name) { return binary_dir() + "/bin/" + name; }

base::ProcessResult run_program(const std::string& name, const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv = {program(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions po;
  po.cwd = options.cwd;
  po.env = options.env;
  if (!po.env.count("COLUMNS")) po.env["COLUMNS"] = "80";
  return base::run_process(argv, po);
}

void init_repo_with_commit(const std::string& dir) {
  testing::run_git(dir, {"init", "-q", "-b", "main"});
  testing::write_file(dir + "/app.py", "print('hello')\n");
  testing::run_git(dir, {"add", "app.py"});
  testing::run_git(dir, {"commit", "-q", "-m", "first"});
}

}  // namespace zelvo::e2e
