#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/testing.h"
#include "skill/prepare_testing.h"

namespace zelvo::e2e {

std::string binary_dir() {
  if (const char* dir = std::getenv("ZELVO_BINARY_DIR"); dir && *dir) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

std::string program(const std::string& name) { return binary_dir() + "/bin/" + name; }

namespace {

// The command line run under coreutils' timeout when there is a limit: it
// ends the program with SIGTERM after `seconds`, SIGKILL 5 seconds later.
std::vector<std::string> time_limited(std::vector<std::string> argv, int seconds) {
  if (seconds > 0) argv.insert(argv.begin(), {"timeout", "-k", "5", std::to_string(seconds)});
  return argv;
}

}  // namespace

base::ProcessResult run_program(const std::string& name, const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv = {program(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions po;
  po.cwd = options.cwd;
  po.env = options.env;
  if (!po.env.count("COLUMNS")) po.env["COLUMNS"] = "80";
  return base::run_process(time_limited(std::move(argv), options.time_limit_seconds), po);
}

base::ProcessResult desk_review_in(const std::string& repo, const std::string& home,
                                   const std::vector<std::string>& args) {
  RunOptions options;
  options.cwd = repo;
  options.env["HOME"] = home;
  options.env["ZELVO_TELEMETRY_OFF"] = "1";
  options.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  return run_program("desk_review", args, options);
}

namespace {

// A line as the host's reader shows it: its first 2,000 characters.
std::string reader_cut(std::string_view line) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars++ == 2000) return std::string(line.substr(0, i));
  }
  return std::string(line);
}

}  // namespace

std::vector<std::string> lf_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) return lines;
    text.remove_prefix(lf + 1);
  }
}

std::optional<std::vector<std::string>> read_call(const std::vector<std::string>& file, std::size_t offset,
                                                  std::size_t limit) {
  std::vector<std::string> shown;
  std::size_t bytes = 0;
  for (std::size_t n = offset; n < offset + std::min<std::size_t>(limit, 2000) && n <= file.size(); ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "%6zu\t", n);
    shown.push_back(number + reader_cut(file[n - 1]));
    bytes += shown.back().size() + 1;
  }
  if (bytes > 40000) return std::nullopt;
  return shown;
}

void init_repo_with_commit(const std::string& dir) {
  testing::run_git(dir, {"init", "-q", "-b", "main"});
  testing::write_file(dir + "/app.py", "print('hello')\n");
  testing::run_git(dir, {"add", "app.py"});
  testing::run_git(dir, {"commit", "-q", "-m", "first"});
}

void InstalledDeskReview::SetUp() {
  namespace fs = std::filesystem;
  fs::create_directories(prefix_ + "/bin");
  fs::create_directories(prefix_ + "/share/zelvo/skill/_zelvo/agents");
  fs::copy_file(program("desk_review"), prefix_ + "/bin/desk_review");
  skill::testing::write_agents(prefix_ + "/share/zelvo/skill/_zelvo/agents");
  for (const std::string& d : {repo_, home_, tmp_}) fs::create_directories(d);
}

base::ProcessResult InstalledDeskReview::desk_review(const std::vector<std::string>& args,
                                                     const std::string& cwd) const {
  std::vector<std::string> argv = {prefix_ + "/bin/desk_review"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.cwd = cwd.empty() ? repo_ : cwd;
  options.env["HOME"] = home_;
  options.env["TMPDIR"] = tmp_;
  options.env["ZELVO_TELEMETRY_OFF"] = "1";
  options.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  return base::run_process(time_limited(std::move(argv), time_limit_seconds_), options);
}

Outcome InstalledDeskReview::launch(const std::vector<std::string>& args, const Launch& how) const {
  const std::string out_file = root_ / "out.txt";
  const std::string err_file = root_ / "err.txt";
  std::vector<std::string> argv = {prefix_ + "/bin/desk_review"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = {{"HOME", home_},
                                            {"TMPDIR", tmp_},
                                            {"ZELVO_TELEMETRY_OFF", "1"},
                                            {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                            {"PATH", std::getenv("PATH")}};
  for (const auto& [k, v] : how.env) env[k] = v;
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(how.stdout_full ? "/dev/full" : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    if (how.close_stdout) ::close(1);
    const struct rlimit limit = {how.file_size_limit, how.file_size_limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::alarm(60);
    if (::chdir(repo_.c_str()) != 0) ::_exit(127);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env_texts) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          how.stdout_full || how.close_stdout ? "" : testing::read_file(out_file), testing::read_file(err_file)};
}

}  // namespace zelvo::e2e
