#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/held_output.h"

extern char** environ;

namespace zelvo::base {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Everything the parent holds while the child runs; releases it on every
// way out, so an exception cannot leak descriptors or leave a zombie.
struct Running {
  pid_t pid = -1;
  int in_write = -1;
  int out_read = -1;
  int err_read = -1;
  ~Running() {
    close_fd(in_write);
    close_fd(out_read);
    close_fd(err_read);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    close_fd(fds[0]);
    close_fd(fds[1]);
  }
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
};

// Blocks SIGPIPE in this thread while writing to the child, so that a child
// that exits early gives EPIPE instead of killing us; a SIGPIPE raised by our
// own write is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
};

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (options.env.count(name)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The PATH the child will see.
std::string child_path(const ProcessOptions& options) {
  auto it = options.env.find("PATH");
  if (it != options.env.end()) return it->second ? *it->second : "/bin:/usr/bin";
  const char* path = std::getenv("PATH");
  return path ? path : "/bin:/usr/bin";
}

// Finds the program on PATH. Returns 0 and the full path, or an errno.
int find_program(const std::string& name, const ProcessOptions& options, std::string& found) {
  if (name.find('/') != std::string::npos) {
    found = name;
    return 0;
  }
  if (name.empty()) return ENOENT;
  const std::string path = child_path(options);
  int first_error = ENOENT;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    const std::string candidate = dir.empty() ? name : dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (first_error == ENOENT) first_error = EACCES;
      continue;
    }
    if (::access(candidate.c_str(), X_OK) != 0) {
      if (first_error == ENOENT) first_error = EACCES;
      continue;
    }
    found = candidate;
    return 0;
  }
  return first_error;
}

// Below this many bytes a read of output taken as it comes is a small one.
constexpr std::size_t kGatherBelow = 256 * 1024;

// Reads what `fd` holds now; the number of bytes read.
std::size_t drain(int& fd, std::string& sink, const std::function<void(std::string_view)>& on_data = {}) {
  char buf[65536];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      if (on_data) on_data(std::string_view(buf, static_cast<std::size_t>(n)));
      else sink.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) return total;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return total;
    close_fd(fd);  // end of data or a read error
    return total;
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // What the process has written so far is out before the child starts and
  // while it is waited for; a failed write to standard output ends the
  // caller here, before the child can have any effect.
  flush_held_output_checked();
  ProcessResult result;
  if (argv.empty()) {
    result.start_error = "no program given";
    return result;
  }
  if (!options.cwd.empty()) {
    struct stat st;
    if (::stat(options.cwd.c_str(), &st) != 0) {
      result.start_errno = errno;
      result.start_error = os_error_text(result.start_errno, options.cwd);
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.start_errno = ENOTDIR;
      result.start_error = os_error_text(ENOTDIR, options.cwd);
      return result;
    }
  }
  std::string program;
  if (const int err = find_program(argv[0], options, program)) {
    result.start_errno = err;
    result.start_error = os_error_text(err, argv[0]);
    return result;
  }

  Pipe in_pipe;
  Pipe out_pipe;
  Pipe err_pipe;
  if ((options.input && !in_pipe.open()) || !out_pipe.open() || !err_pipe.open()) {
    result.start_errno = errno;
    result.start_error = os_error_text(result.start_errno, argv[0]);
    return result;
  }
#ifdef F_SETPIPE_SZ
  // A larger pipe lets a child with much output write it in fewer, larger
  // pieces (best effort: the system may refuse).
  ::fcntl(out_pipe.fds[0], F_SETPIPE_SZ, 1 << 20);
#endif

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) posix_spawn_file_actions_adddup2(&actions, in_pipe.fds[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.fds[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  argp.reserve(args.size() + 1);
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  Running run;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.start_errno = rc;
    result.start_error = os_error_text(rc, argv[0]);
    return result;
  }
  run.pid = pid;
  result.started = true;

  // Keep only our ends.
  close_fd(in_pipe.fds[0]);
  close_fd(out_pipe.fds[1]);
  close_fd(err_pipe.fds[1]);
  std::swap(run.in_write, in_pipe.fds[1]);
  std::swap(run.out_read, out_pipe.fds[0]);
  std::swap(run.err_read, err_pipe.fds[0]);
  ::fcntl(run.out_read, F_SETFL, ::fcntl(run.out_read, F_GETFL) | O_NONBLOCK);
  ::fcntl(run.err_read, F_SETFL, ::fcntl(run.err_read, F_GETFL) | O_NONBLOCK);

  std::string_view pending;
  if (options.input) {
    pending = *options.input;
    if (pending.empty()) close_fd(run.in_write);
    else ::fcntl(run.in_write, F_SETFL, ::fcntl(run.in_write, F_GETFL) | O_NONBLOCK);
  }

  {
    SigpipeGuard guard;
    while (run.out_read >= 0 || run.err_read >= 0 || run.in_write >= 0) {
      struct pollfd fds[3];
      nfds_t count = 0;
      int out_at = -1, err_at = -1, in_at = -1;
      if (run.out_read >= 0) {
        out_at = static_cast<int>(count);
        fds[count++] = {run.out_read, POLLIN, 0};
      }
      if (run.err_read >= 0) {
        err_at = static_cast<int>(count);
        fds[count++] = {run.err_read, POLLIN, 0};
      }
      if (run.in_write >= 0) {
        in_at = static_cast<int>(count);
        fds[count++] = {run.in_write, POLLOUT, 0};
      }
      const int ready = ::poll(fds, count, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (out_at >= 0 && fds[out_at].revents) {
        const std::size_t got = drain(run.out_read, result.out, options.on_stdout);
        // Output taken as it comes: while the child writes in small pieces,
        // let them gather in the pipe for a moment instead of waking up for
        // each one (each wake-up costs the writer as much as the reader).
        if (options.on_stdout && run.out_read >= 0 && got < kGatherBelow) {
          const struct timespec pause = {0, 1000000};
          ::nanosleep(&pause, nullptr);
        }
      }
      if (err_at >= 0 && fds[err_at].revents) drain(run.err_read, result.err);
      if (in_at >= 0 && fds[in_at].revents) {
        if (fds[in_at].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          close_fd(run.in_write);  // the child closed its end
        } else {
          const ssize_t n = ::write(run.in_write, pending.data(), pending.size());
          if (n > 0) {
            pending.remove_prefix(static_cast<std::size_t>(n));
            if (pending.empty()) close_fd(run.in_write);
          } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            close_fd(run.in_write);  // EPIPE and the like: the child stopped reading
          }
        }
      }
    }
  }

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(run.pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  run.pid = -1;
  if (waited < 0) {
    result.exit_code = -1;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exit_code = 128 + result.signal;
  }
  return result;
}

void throw_start_error(const ProcessResult& r) {
  if (r.start_errno != 0) throw_os_error_text(r.start_errno, r.start_error);
  throw OSError(r.start_error);
}

}  // namespace zelvo::base
