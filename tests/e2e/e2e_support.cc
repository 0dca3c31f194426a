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

void git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=Zelvo Test", "-c", "user.email=test@example.com",
                                   "-c", "commit.gpgsign=false", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions po;
  po.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  po.env["GIT_CONFIG_NOSYSTEM"] = "1";
  const auto r = base::run_process(argv, po);
  ASSERT_TRUE(r.started) << r.start_error;
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void init_repo_with_commit(const std::string& dir) {
  git(dir, {"init", "-q", "-b", "main"});
  testing::write_file(dir + "/app.py", "print('hello')\n");
  git(dir, {"add", "app.py"});
  git(dir, {"commit", "-q", "-m", "first"});
}

}  // namespace zelvo::e2e
