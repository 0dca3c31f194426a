// Small helpers for tests: temporary directories, files, git repositories
// and what a call writes to standard output and standard error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/process.h"

namespace zelvo::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t") {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("zelvo_" + tag + "_XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    live().insert(path_);
  }
  ~TempDir() {
    live().erase(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Removes the directories of every TempDir alive in this process, for a
  // process that ends without running their destructors (_exit).
  static void remove_all_alive() noexcept {
    try {
      for (const std::string& path : live()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } catch (...) {  // best effort, in a process about to end
    }
  }

 private:
  static std::set<std::string>& live() {
    static std::set<std::string> paths;
    return paths;
  }

  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets an environment variable for the life of the object, restoring the
// earlier value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// Ends the test process (SIGALRM) when the object lives longer than
// `seconds`: a call that blocks for good, such as a read waiting on a FIFO,
// then fails the run instead of hanging it.
class Deadline {
 public:
  explicit Deadline(unsigned seconds) { ::alarm(seconds); }
  ~Deadline() { ::alarm(0); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

// The lines of `text` split at LF alone, as the host's reader splits
// them: a text that ends in LF ends in an empty line.
inline std::vector<std::string> lf_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) return lines;
    text.remove_prefix(lf + 1);
  }
}

// The names of the entries of directory `dir`, sorted; none when `dir`
// does not exist.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Ends a child made by fork as a run ends: by exit(0) when `sig` is 0,
// else by raising `sig` (test_main gives it its default action). When it
// survives the signal, by _exit(4).
[[noreturn]] inline void exit_or_raise(int sig) {
  if (sig == 0) std::exit(0);
  ::raise(sig);
  ::_exit(4);
}

// Limits the address space of this process (a child made by fork, as a
// rule) to what it holds now and `extra` bytes more, so that a larger
// allocation fails; false when that cannot be done. Not under the address
// sanitizer, whose process cannot live under such a limit.
inline bool limit_address_space(rlim_t extra) {
  std::ifstream status("/proc/self/status");
  std::string word;
  unsigned long kib = 0;
  while (status >> word) {
    if (word == "VmSize:") status >> kib;
  }
  const rlim_t room = (static_cast<rlim_t>(kib) << 10) + extra;
  const struct rlimit limit{room, room};
  return kib != 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Waits for the child `pid` and says whether it ended as exit_or_raise(sig)
// ends it.
inline ::testing::AssertionResult ended_as(pid_t pid, int sig) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
  const bool as_asked = sig == 0 ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                                 : WIFSIGNALED(status) && WTERMSIG(status) == sig;
  if (as_asked) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the child ended with status " << status;
}

// Runs `body` under limit_address_space(extra) in a fresh run of this test
// binary that runs the calling test alone up to this call (gtest's
// "threadsafe" death-test style), the value of `body` its exit status (3
// when the limit cannot be set), and hands its wait status and what it
// wrote on standard error to `seen`, in this process only. (The fresh run
// has temporary directories of its own, removed as it ends.) A child
// forked from this process would hold the memory that the tests before it
// freed, and use it again beyond a limit set from what it holds: the room
// it has would depend on which tests ran first. The calling test must
// reach each call the same way on every run, whatever `seen` is handed (it
// is not called in the fresh run).
inline void run_alone_with_room(rlim_t extra, const std::function<int()>& body,
                                const std::function<void(int status, const std::string& said)>& seen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // gtest hands the status over first, then what was said.
  int ended = 0;
  EXPECT_EXIT(
      {
        const int status = limit_address_space(extra) ? body() : 3;
        TempDir::remove_all_alive();
        ::_exit(status);
      },
      [&ended](int status) {
        ended = status;
        return true;
      },
      ::testing::Truly([&](const std::string& said) {
        seen(ended, said);
        return true;
      }));
}

// Runs `body` as run_alone_with_room does, with the fresh run's standard
// output and standard error sent to /dev/null: `body` gives the exit
// status and fills in `said`, which `seen` gets as what the run said (a
// status of 5 when it could not be handed over).
inline void run_quietly_alone_with_room(rlim_t extra, const std::function<int(std::string& said)>& body,
                                        const std::function<void(int status, const std::string& said)>& seen) {
  run_alone_with_room(
      extra,
      [&] {
        const int to_parent = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::string said;
        const int status = body(said);
        return ::write(to_parent, said.data(), said.size()) < 0 ? 5 : status;
      },
      seen);
}

// Runs `body` as run_alone_with_room does and expects its exit status 0.
inline void expect_exits_well_with_little_memory(rlim_t extra, const std::function<int()>& body) {
  run_alone_with_room(extra, body, [](int status, const std::string& said) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status << ": "
                                                               << said;
  });
}

// The project's source tree: ZELVO_SOURCE_DIR, which CTest sets; else the
// tree this header sits in (src/base/testing.h), for a test binary run by
// hand.
inline std::string source_dir() {
  if (const char* dir = std::getenv("ZELVO_SOURCE_DIR"); dir && *dir) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// Runs git in `dir` with a fixed identity, unsigned commits and no user or
// system configuration; gives its standard output. Throws when git cannot
// start or fails.
inline std::string run_git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=Zelvo Test", "-c", "user.email=test@example.com",
                                   "-c", "commit.gpgsign=false", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions po;
  po.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  po.env["GIT_CONFIG_NOSYSTEM"] = "1";
  const base::ProcessResult r = base::run_process(argv, po);
  if (!r.started || r.exit_code != 0) throw std::runtime_error("git failed: " + r.start_error + r.err);
  return r.out;
}

namespace detail {

// Runs `fn` between `start` and `take` of one of gtest's captures; when
// `fn` throws, the capture still ends (its text dropped) before the
// exception goes on, so that the next capture can start.
template <typename Fn>
std::string captured_by(void (*start)(), std::string (*take)(), Fn&& fn) {
  start();
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    take();
    throw;
  }
  return take();
}

}  // namespace detail

// Runs `fn` with standard output captured and gives what it wrote. A call
// that throws ends the capture before the exception goes on.
template <typename Fn>
std::string capture_stdout(Fn&& fn) {
  return detail::captured_by(&::testing::internal::CaptureStdout, &::testing::internal::GetCapturedStdout,
                             std::forward<Fn>(fn));
}

// The same for standard error.
template <typename Fn>
std::string capture_stderr(Fn&& fn) {
  return detail::captured_by(&::testing::internal::CaptureStderr, &::testing::internal::GetCapturedStderr,
                             std::forward<Fn>(fn));
}

// What a call wrote to standard output and to standard error.
struct Captured {
  std::string out;
  std::string err;
};

// The same for both at once.
template <typename Fn>
Captured capture_output(Fn&& fn) {
  Captured c;
  c.out = capture_stdout([&] { c.err = capture_stderr(std::forward<Fn>(fn)); });
  return c;
}

}  // namespace zelvo::testing
