#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"

namespace zelvo::base {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

// The directory part of `path` ("." for a bare name) and its last part.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The mode a new file gets from open(..., 0666): 0666 less the umask. The
// umask can only be read by setting it; the programs run on one thread.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// A hidden name beside `name` in its directory that nothing else uses:
// ".<name>.<random>", the name cut short where that would pass NAME_MAX.
std::string temporary_name(const std::string& name) {
  unsigned char bytes[6];
  random_bytes(bytes, sizeof bytes);
  static const char* const digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string temp = ".";
  temp.append(name, 0, std::min<std::size_t>(name.size(), NAME_MAX - 8));
  temp += '.';
  for (unsigned char b : bytes) temp += digits[b % 36];
  return temp;
}

// --- the registry of temporary names ------------------------------------------------
//
// Slots in blocks that are never freed, so that a signal handler can walk
// them at any moment: a slot is in use while its directory descriptor is
// not -1, and its name is written before the descriptor is stored. Only
// the main flow of the (single-threaded) program changes them.

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct TempSlot {
  std::atomic<int> dir{-1};
  char name[NAME_MAX + 1] = {};
};

struct TempBlock {
  TempSlot slots[32];
  std::atomic<TempBlock*> next{nullptr};
};

TempBlock first_block;
std::atomic<pid_t> registry_owner{0};

// Removes every listed temporary name. Async-signal-safe.
void remove_listed_temporaries() noexcept {
  if (::getpid() != registry_owner.load(std::memory_order_acquire)) return;  // a child before exec
  for (TempBlock* b = &first_block; b; b = b->next.load(std::memory_order_acquire)) {
    for (TempSlot& slot : b->slots) {
      const int dir = slot.dir.load(std::memory_order_acquire);
      if (dir >= 0) ::unlinkat(dir, slot.name, 0);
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

// A child made by fork (not by spawning a program) starts owning no
// temporary name: those listed are its parent's.
extern "C" void forget_temporaries_in_child() {
  for (TempBlock* b = &first_block; b; b = b->next.load(std::memory_order_acquire)) {
    for (TempSlot& slot : b->slots) slot.dir.store(-1, std::memory_order_relaxed);
  }
  registry_owner.store(::getpid(), std::memory_order_release);
}

// Sets up the clean-up, once: at exit, and on each of the signals whose
// usual effect is to end the process (one that is ignored or handled
// otherwise keeps its handling).
void install_cleanup() {
  static const bool installed = [] {
    registry_owner.store(::getpid(), std::memory_order_release);
    std::atexit(remove_temporaries_at_exit);
    ::pthread_atfork(nullptr, nullptr, forget_temporaries_in_child);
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
      std::atomic_signal_fence(std::memory_order_seq_cst);
      slot.dir.store(dir, std::memory_order_release);
      return;
    }
    if (!b->next.load(std::memory_order_acquire)) b->next.store(new TempBlock, std::memory_order_release);
  }
}

void unlist_temporary(int dir, const std::string& name) {
  for (TempBlock* b = &first_block; b; b = b->next.load(std::memory_order_acquire)) {
    for (TempSlot& slot : b->slots) {
      if (slot.dir.load(std::memory_order_relaxed) == dir && name == slot.name) {
        slot.dir.store(-1, std::memory_order_release);
        return;
      }
    }
  }
}

// Makes a new entry in `dir` under a fresh name: `make(name)` makes it and
// says whether it did (errno telling why not); names from `next_name` are
// tried while one is taken. The name is listed for removal as soon as it
// exists, with the cleaned signals held so that a handler never sees one
// without the other. Errors name `shown`.
template <typename NextName, typename Make>
std::string make_listed(int dir, NextName next_name, Make make, const std::string& shown) {
  for (int attempt = 0;; ++attempt) {
    std::string name = next_name();
    bool made;
    {
      const SignalsHeld held;
      made = make(name);
      if (made) list_temporary(dir, name);
    }
    if (made) return name;
    if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
    throw_os_error(errno, shown);
  }
}

// An open descriptor of the directory `dir` (only for making files in it);
// errors name `shown`.
int open_directory(const std::string& dir, const std::string& shown) {
  if (shown.find('\0') != std::string::npos) throw OSError("Embedded null byte in path: " + quoted(shown));
  int fd;
  do {
    fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, shown);
  return fd;
}

// A link to the open file's inode, which lets linkat give a nameless file
// a name. Only when /proc is there to provide it.
std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// --- FileWriter --------------------------------------------------------------------

void FileWriter::write(std::string_view piece) {
  written_ += piece.size();
  if (buffer_.size() + piece.size() <= kBufferSize) {
    buffer_.append(piece);
    return;
  }
  flush();
  if (piece.size() < kBufferSize) {
    buffer_.append(piece);
    return;
  }
  write_through(piece);
}

void FileWriter::copy_from(int source, std::uint64_t offset, std::uint64_t length) {
  flush();
  written_ += length;
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = ::copy_file_range(source, &off, fd_.get(), nullptr, length, 0);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
      copy_through(source, off, length);  // not between these two files: read and write
      return;
    }
    throw_os_error(n < 0 ? errno : EIO, name_);  // a read error, or the source ended early
  }
}

void FileWriter::write_at(std::uint64_t offset, std::string_view piece) {
  flush();
  auto off = static_cast<off_t>(offset);
  while (!piece.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), piece.data(), piece.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_os_error(n < 0 ? errno : EIO, name_);
    piece.remove_prefix(static_cast<std::size_t>(n));
    off += n;
  }
}

void FileWriter::flush() {
  write_through(buffer_);
  buffer_.clear();
}

void FileWriter::close() {
  flush();
  if (fd_.close() != 0 && errno != EINTR) throw_os_error(errno, name_);
}

void FileWriter::write_through(std::string_view piece) {
  if (const int err = write_all(fd_.get(), piece)) throw_os_error(err, name_);
}

void FileWriter::copy_through(int source, off_t off, std::uint64_t length) {
  std::string piece(std::min<std::uint64_t>(length, kBufferSize), '\0');
  while (length > 0) {
    const ssize_t n = ::pread(source, piece.data(), std::min<std::uint64_t>(length, piece.size()), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_os_error(n < 0 ? errno : EIO, name_);
    write_through(std::string_view(piece).substr(0, static_cast<std::size_t>(n)));
    off += n;
    length -= static_cast<std::uint64_t>(n);
  }
}

// --- Directory ---------------------------------------------------------------------

Directory::Directory(std::string path) : path_(std::move(path)), fd_(-1) {
  if (path_.find('\0') != std::string::npos) throw OSError("Embedded null byte in path: " + quoted(path_));
  do {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw_os_error(errno, path_);
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Directory::path_of(const std::string& name) const { return join_path_text(path_, name); }

Directory Directory::subdirectory(const std::string& name) const {
  const std::string path = path_of(name);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Directory(path, fd);
    if (errno == EINTR) continue;
    if (errno == ENOENT) {
      if (::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(errno, path);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      // A link: ours is a directory of its own, never the place it leads to.
      if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) throw_os_error(errno, path);
      continue;
    }
    throw_os_error(err, path);
  }
  throw_os_error(EAGAIN, path);  // replaced again and again while we worked
}

std::vector<std::string> Directory::names() const {
  const int fd = ::dup(fd_);
  if (fd < 0) throw_os_error(errno, path_);
  ::lseek(fd, 0, SEEK_SET);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    throw_os_error(err, path_);
  }
  std::vector<std::string> out;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) throw_os_error(err, path_);
  return out;
}

void Directory::remove(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) throw_os_error(errno, path_of(name));
}

// --- AtomicFile --------------------------------------------------------------------

AtomicFile::Opened AtomicFile::open_in(int dir, const std::string& name, const std::string& path) {
  try {
    return open_file_in(dir, name, path);
  } catch (...) {
    ::close(dir);
    throw;
  }
}

AtomicFile::Opened AtomicFile::open_file_in(int dir, const std::string& name, const std::string& path) {
  if (path.find('\0') != std::string::npos) throw OSError("Embedded null byte in path: " + quoted(path));
  // A nameless file is created with the mode a named one would get.
  if (::access("/proc/self/fd", X_OK) == 0) {
    int fd;
    do {
      fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return {dir, fd, "", true};
    // Where the directory is closed to us, a named file fails alike.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) throw_os_error(errno, path);
  }
  // A file system without nameless files: a hidden name beside the target,
  // listed for removal as soon as it exists.
  int fd = -1;
  std::string temp = make_listed(
      dir, [&] { return temporary_name(name); },
      [&](const std::string& n) {
        fd = ::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        return fd >= 0;
      },
      path);
  if (::fchmod(fd, new_file_mode()) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    unlist_temporary(dir, temp);
    throw_os_error(err, path);
  }
  return {dir, fd, std::move(temp), false};
}

namespace {

// An open descriptor of the directory of `path` (only for making files in
// it); errors name `path`.
int open_directory_of(const std::string& path) { return open_directory(split_path(path).first, path); }

}  // namespace

AtomicFile::AtomicFile(std::string path)
    : AtomicFile(path, split_path(path).second,
                 open_in(open_directory_of(path), split_path(path).second, path)) {}

AtomicFile::AtomicFile(const Directory& dir, const std::string& name)
    : AtomicFile(dir.path_of(name), name, [&] {
        const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw_os_error(errno, dir.path_of(name));
        return open_in(fd, name, dir.path_of(name));
      }()) {}

AtomicFile::AtomicFile(std::string path, std::string name, Opened opened)
    : path_(std::move(path)),
      name_(std::move(name)),
      dir_(opened.dir),
      temp_name_(std::move(opened.temp_name)),
      nameless_(opened.nameless),
      file_(path_, opened.fd) {}

AtomicFile::~AtomicFile() {
  if (!done_) forget_temporary();
}

void AtomicFile::forget_temporary() {
  if (temp_name_.empty()) return;
  ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  unlist_temporary(dir_.get(), temp_name_);
  temp_name_.clear();
}

void AtomicFile::copy_from(AtomicFile& source, std::uint64_t offset, std::uint64_t length) {
  source.file_.flush();
  file_.copy_from(source.file_.fd(), offset, length);
}

void AtomicFile::finish() {
  if (finished_) return;
  file_.flush();
  if (nameless_) {
    // Linked under a temporary name first: linkat never replaces a name.
    const std::string self = fd_link(file_.fd());
    temp_name_ = make_listed(
        dir_.get(), [&] { return temporary_name(name_); },
        [&](const std::string& n) {
          return ::linkat(AT_FDCWD, self.c_str(), dir_.get(), n.c_str(), AT_SYMLINK_FOLLOW) == 0;
        },
        path_);
  }
  file_.close();
  finished_ = true;
}

void AtomicFile::commit() {
  if (done_) return;
  finish();
  if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name_.c_str()) != 0) throw_os_error(errno, path_);
  done_ = true;
  unlist_temporary(dir_.get(), temp_name_);
  temp_name_.clear();
}

// --- TemporaryFile -----------------------------------------------------------------

TemporaryFile::Made TemporaryFile::make(const std::string& dir_path, std::string_view prefix,
                                        std::string_view suffix) {
  const std::string shown = join_path_text(dir_path, std::string(prefix) + "XXXXXX" + std::string(suffix));
  Fd dir(open_directory(dir_path, shown));
  const auto next_name = [&] {
    static const char* const digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char bytes[6];
    random_bytes(bytes, sizeof bytes);
    std::string name(prefix);
    for (unsigned char b : bytes) name += digits[b % 62];
    name += suffix;
    return name;
  };
  int fd = -1;
  std::string name = make_listed(
      dir.get(), next_name,
      [&](const std::string& n) {
        fd = ::openat(dir.get(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        return fd >= 0;
      },
      shown);
  return {join_path_text(dir_path, name), std::move(name), dir.release(), fd};
}

TemporaryFile::TemporaryFile(const std::string& dir_path, std::string_view prefix, std::string_view suffix)
    : TemporaryFile(make(dir_path, prefix, suffix)) {}

TemporaryFile::TemporaryFile(Made made)
    : path_(std::move(made.path)), name_(std::move(made.name)), dir_(made.dir), file_(path_, made.fd) {}

TemporaryFile::~TemporaryFile() {
  if (kept_) return;
  ::unlinkat(dir_.get(), name_.c_str(), 0);
  unlist_temporary(dir_.get(), name_);
}

const std::string& TemporaryFile::keep() {
  file_.close();
  unlist_temporary(dir_.get(), name_);
  kept_ = true;
  return path_;
}

void AtomicFile::remove_earlier() {
  if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) throw_os_error(errno, path_);
}

void commit_together(AtomicFile& first, AtomicFile& second) {
  first.finish();
  second.finish();
  second.remove_earlier();
  first.commit();
  second.commit();
}

void write_file_atomically(const std::string& path, std::string_view content) {
  AtomicFile file(path);
  file.write(content);
  file.commit();
}

}  // namespace zelvo::base
