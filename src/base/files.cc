#include "base/files.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "base/directory.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/text.h"
#include "base/utf8_decode.h"

namespace zelvo::base {

namespace {

// Does `op(at, rest)` on the entry `path` (relative paths from the working
// directory), where `rest` is a path relative to the directory open as `at`
// (AT_FDCWD: the working directory); its result, or -1 with errno. A path
// that the system refuses whole as too long (ENAMETOOLONG) although every
// part of it fits is taken in pieces: the longest start of it up to a "/"
// that fits is opened, and the rest looked up from there, as the system
// would look up the whole.
template <typename Op>
int at_path(const std::string& path, Op op) {
  const int whole = op(AT_FDCWD, path.c_str());
  if (whole >= 0 || errno != ENAMETOOLONG) return whole;
  Fd at(AT_FDCWD);  // closes only a directory it opened
  // `result` with the errno it left, after `at` is closed.
  const auto done = [&at](int result) {
    const int err = errno;
    at = Fd(-1);
    errno = err;
    return result;
  };
  std::string_view rest = path;
  while (rest.size() >= PATH_MAX) {
    const std::size_t cut = rest.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos) {
      errno = ENAMETOOLONG;
      return done(-1);
    }
    const std::string head(cut == 0 ? std::string_view("/") : rest.substr(0, cut));
    const int fd = open_directory_at(at.get(), head, O_PATH);
    if (fd < 0) return done(-1);
    at = Fd(fd);
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);  // relative to `at`, never from the root
  }
  return done(op(at.get(), std::string(rest.empty() ? "." : rest).c_str()));
}

int open_retry(const std::string& path, int flags, mode_t mode = 0) {
  return at_path(path, [&](int at, const char* rest) {
    int fd;
    do {
      fd = ::openat(at, rest, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  });
}

// stat(2) of `path`, whatever its length (see at_path).
bool stat_path(const std::string& path, struct stat& st) {
  return at_path(path, [&](int at, const char* rest) { return ::fstatat(at, rest, &st, 0); }) == 0;
}

// Reads up to max bytes; returns errno on failure, 0 on success.
int read_all(int fd, std::string& out, std::size_t max) {
  // The room already reserved (the file's size) is read into directly.
  while (out.size() < std::min(out.capacity(), max)) {
    const std::size_t have = out.size();
    out.resize(std::min(out.capacity(), max));
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      const int err = errno;
      out.resize(have);
      if (err == EINTR) continue;
      return err;
    }
    out.resize(have + static_cast<std::size_t>(n));
    if (n == 0) return 0;
  }
  char buf[65536];
  while (out.size() < max) {
    const std::size_t want = std::min(sizeof buf, max - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

std::string read_file_impl(const std::string& path, std::size_t max) {
  Fd fd(open_regular_file(path, O_RDONLY));
  struct stat st {};
  return naming_memory_failure(path, [&] {
    std::string out;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
      out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max));
    }
    if (const int err = read_all(fd.get(), out, max)) throw_os_error(err, path);
    return out;
  });
}

std::string utf8_checked(std::string data) {
  if (!is_valid_utf8(data)) throw DecodeError(first_utf8_fault(data).value().message);
  return data;
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

void throw_file_too_large(const std::string& path, std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::string bound = max_bytes >= kMiB && max_bytes % kMiB == 0
                                ? std::to_string(max_bytes / kMiB) + " MiB"
                                : std::to_string(max_bytes) + " bytes";
  throw_os_error_text(EFBIG, os_error_text(EFBIG, path) + " (more than " + bound + ", the most that is read)");
}

int open_regular_file(const std::string& path, int flags, mode_t mode) {
  // The C call would see only the text before the NUL: another file.
  if (has_nul(path)) throw OSError("Embedded null byte in path: " + quoted(path));
  // Without O_NONBLOCK, opening a FIFO waits for its other end; on a regular
  // file the flag changes nothing.
  const int fd = open_retry(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) throw_os_error(errno, path);
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + quoted(path));
  return owned.release();
}

std::string read_file(const std::string& path) {
  return read_file_impl(path, static_cast<std::size_t>(-1));
}

std::string read_text_file(const std::string& path) { return utf8_checked(read_file(path)); }

std::string read_file_within(const std::string& path, std::uint64_t max_bytes) {
  {
    // A file already too large is refused before a byte of it is read.
    struct stat st {};
    if (!has_nul(path) && stat_path(path, st) && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > max_bytes) {
      throw_file_too_large(path, max_bytes);
    }
  }
  // One byte past the bound tells a file that grew past it.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX - 1)) + 1;
  std::string data = read_file_impl(path, limit);
  if (data.size() > max_bytes) throw_file_too_large(path, max_bytes);
  return data;
}

std::string read_text_file_within(const std::string& path, std::uint64_t max_bytes) {
  return utf8_checked(read_file_within(path, max_bytes));
}

std::optional<std::string> read_file_capped(const std::string& path, std::size_t max_bytes) {
  try {
    return read_file_impl(path, max_bytes);
  } catch (const OSError&) {
    return std::nullopt;
  }
}

void write_file(const std::string& path, const std::string& content) {
  Fd fd(open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (const int err = write_all(fd.get(), content)) throw_os_error(err, path);
  if (fd.close() != 0 && errno != EINTR) throw_os_error(errno, path);
}

bool is_regular_file(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st;
  return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st;
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st;
  return stat_path(path, st);
}

void make_dirs(const std::string& path) {
  if (has_nul(path)) throw OSError("Embedded null byte in path: " + quoted(path));
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (parent.empty()) parent = ".";
    if (parent == path) throw_os_error(err, path);
    make_dirs(parent);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    err = errno;
  }
  if (!is_directory(path)) throw_os_error(err, path);
}

void require_name_fits(const std::string& path) {
  if (has_nul(path)) return;
  if (::access(path.c_str(), F_OK) != 0 && errno == ENAMETOOLONG) throw_os_error(ENAMETOOLONG, path);
}

std::optional<std::string> home_dir() {
  const char* env = std::getenv("HOME");
  if (env && *env) return std::string(env);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* result = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
    return std::string(result->pw_dir);
  }
}

std::optional<std::string> current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE || buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string temp_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return std::filesystem::absolute(dir, ec).string();
}

}  // namespace zelvo::base
