#include "base/tempfile.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/path.h"
#include "base/random.h"

namespace zelvo::base {

namespace {

// --- the registry ---------------------------------------------------------------------
//
// Slots in blocks that are never freed, so that a signal handler can walk
// them at any moment: a slot is in use while its directory descriptor is
// not -1; its name and owner are written before the descriptor is stored.
// The owner is the process that made the name: a child made by fork (not
// by spawning a program) inherits the slots, and leaves its parent's names
// alone. Only the main flow of the (single-threaded) program changes them.

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct TempSlot {
  std::atomic<int> dir{-1};
  std::atomic<pid_t> owner{0};
  char name[NAME_MAX + 1] = {};
};

struct TempBlock {
  TempSlot slots[32];
  std::atomic<TempBlock*> next{nullptr};
};

TempBlock first_block;

// Removes every listed temporary name that this process made.
// Async-signal-safe.
void remove_listed_temporaries() noexcept {
  const pid_t self = ::getpid();
  for (TempBlock* b = &first_block; b; b = b->next.load(std::memory_order_acquire)) {
    for (TempSlot& slot : b->slots) {
      const int dir = slot.dir.load(std::memory_order_acquire);
      if (dir >= 0 && slot.owner.load(std::memory_order_relaxed) == self) ::unlinkat(dir, slot.name, 0);
    }
  }
}

extern "C" void remove_temporaries_on_signal(int sig) {
  const int saved = errno;
  remove_listed_temporaries();
  // The signal is held while its handler runs: raised again, it takes its
  // usual effect as soon as the handler returns.
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  ::sigemptyset(&usual.sa_mask);
  ::sigaction(sig, &usual, nullptr);
  ::raise(sig);
  errno = saved;
}

extern "C" void remove_temporaries_at_exit() { remove_listed_temporaries(); }

// Sets up the clean-up, once: at exit, and on each of the signals whose
// usual effect is to end the process (one that is ignored or handled
// otherwise keeps its handling).
void install_cleanup() {
  static const bool installed = [] {
    std::atexit(remove_temporaries_at_exit);
    struct sigaction ours {};
    ours.sa_handler = remove_temporaries_on_signal;
    ::sigemptyset(&ours.sa_mask);
    for (const int sig : kCleanedSignals) ::sigaddset(&ours.sa_mask, sig);
    ours.sa_flags = SA_RESTART;
    for (const int sig : kCleanedSignals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      ::sigaction(sig, &ours, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// Holds the cleaned signals back while a temporary name is made and
// listed, so that a handler never sees one without the other.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int sig : kCleanedSignals) ::sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

void list_temporary(int dir, const std::string& name) {
  install_cleanup();
  for (TempBlock* b = &first_block;; b = b->next.load(std::memory_order_acquire)) {
    for (TempSlot& slot : b->slots) {
      if (slot.dir.load(std::memory_order_relaxed) != -1) continue;
      std::memcpy(slot.name, name.c_str(), name.size() + 1);
      slot.owner.store(::getpid(), std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      slot.dir.store(dir, std::memory_order_release);
      return;
    }
    if (!b->next.load(std::memory_order_acquire)) b->next.store(new TempBlock, std::memory_order_release);
  }
}

void unlist_temporary(int dir, const std::string& name) noexcept {
  for (TempBlock* b = &first_block; b; b = b->next.load(std::memory_order_acquire)) {
    for (TempSlot& slot : b->slots) {
      if (slot.dir.load(std::memory_order_relaxed) == dir && name == slot.name) {
        slot.dir.store(-1, std::memory_order_release);
        return;
      }
    }
  }
}

}  // namespace

// --- TemporaryName --------------------------------------------------------------------

TemporaryName::TemporaryName(int dir, std::string_view prefix, std::string_view suffix,
                             const std::function<bool(const std::string&)>& make, const std::string& shown) {
  for (int attempt = 0;; ++attempt) {
    std::string name = random_name(prefix, suffix);
    bool made;
    {
      const SignalsHeld held;
      made = make(name);
      if (made) list_temporary(dir, name);
    }
    if (made) {
      dir_ = dir;
      name_ = std::move(name);
      return;
    }
    if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
    throw_os_error(errno, shown);
  }
}

TemporaryName::TemporaryName(TemporaryName&& other) noexcept
    : dir_(other.dir_), name_(std::move(other.name_)) {
  other.name_.clear();
}

TemporaryName& TemporaryName::operator=(TemporaryName&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = other.dir_;
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

void TemporaryName::rename_to(const std::string& target, const std::string& shown) {
  if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) throw_os_error(errno, shown);
  keep();
}

void TemporaryName::keep() {
  if (name_.empty()) return;
  unlist_temporary(dir_, name_);
  name_.clear();
}

void TemporaryName::remove() noexcept {
  if (name_.empty()) return;
  ::unlinkat(dir_, name_.c_str(), 0);
  unlist_temporary(dir_, name_);
  name_.clear();
}

NewTemporaryFile create_temporary_file(int dir, std::string_view prefix, std::string_view suffix,
                                       const std::string& shown) {
  int fd = -1;
  TemporaryName name(
      dir, prefix, suffix,
      [&](const std::string& n) {
        fd = ::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        return fd >= 0;
      },
      shown);
  return {std::move(name), Fd(fd)};
}

// --- TemporaryFile --------------------------------------------------------------------

struct TemporaryFile::Made {
  Directory dir;
  TemporaryName name;
  std::string path;
  int fd;
};

namespace {

std::string shown_template(const std::string& dir_path, std::string_view prefix, std::string_view suffix) {
  return join_path_text(dir_path, std::string(prefix) + "XXXXXX" + std::string(suffix));
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& dir_path, std::string_view prefix, std::string_view suffix)
    : TemporaryFile([&] {
        const std::string shown = shown_template(dir_path, prefix, suffix);
        Directory dir = Directory::containing(shown);
        NewTemporaryFile made = create_temporary_file(dir.fd(), prefix, suffix, shown);
        std::string path = join_path_text(dir_path, made.name.name());
        return Made{std::move(dir), std::move(made.name), std::move(path), made.fd.release()};
      }()) {}

TemporaryFile::TemporaryFile(Made made)
    : dir_(std::move(made.dir)), name_(std::move(made.name)), path_(std::move(made.path)), file_(path_, made.fd) {}

void TemporaryFile::drop_name() {
  if (!fd_paths_shown()) return;
  name_.remove();  // the open file stays
  path_ = fd_path(file_.fd());
}

}  // namespace zelvo::base
