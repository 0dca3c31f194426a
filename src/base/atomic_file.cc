#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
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

// A hidden name beside `path` that nothing else uses: "<dir>/.<name>.<random>".
std::string temporary_name(const std::string& path) {
  const auto [dir, name] = split_path(path);
  unsigned char bytes[6];
  random_bytes(bytes, sizeof bytes);
  static const char* const digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (unsigned char b : bytes) suffix += digits[b % 36];
  return (dir == "/" ? "" : dir) + "/." + name + "." + suffix;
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

// --- AtomicFile --------------------------------------------------------------------

AtomicFile::Opened AtomicFile::open_beside(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw OSError("Embedded null byte in path: " + quoted(path));
  const std::string dir = split_path(path).first;
  // A nameless file is created with the mode a named one would get.
  if (::access("/proc/self/fd", X_OK) == 0) {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return {fd, "", true};
    // Where the directory is missing or closed to us, a named file fails alike.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) throw_os_error(errno, path);
  }
  // A file system without nameless files: a hidden name beside the target.
  for (int attempt = 0;; ++attempt) {
    std::string temp = temporary_name(path);
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      if (::fchmod(fd, new_file_mode()) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw_os_error(err, path);
      }
      return {fd, std::move(temp), false};
    }
    if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
    throw_os_error(errno, path);
  }
}

AtomicFile::AtomicFile(std::string path) : AtomicFile(path, open_beside(path)) {}

AtomicFile::AtomicFile(std::string path, Opened opened)
    : path_(std::move(path)),
      temp_name_(std::move(opened.temp_name)),
      nameless_(opened.nameless),
      file_(path_, opened.fd) {}

AtomicFile::~AtomicFile() {
  if (!done_ && !temp_name_.empty()) ::unlink(temp_name_.c_str());
}

void AtomicFile::copy_from(AtomicFile& source, std::uint64_t offset, std::uint64_t length) {
  source.file_.flush();
  file_.copy_from(source.file_.fd(), offset, length);
}

void AtomicFile::commit() {
  if (done_) return;
  file_.flush();
  if (nameless_) {
    // Linked under a temporary name first: linkat never replaces a name.
    const std::string self = fd_link(file_.fd());
    for (int attempt = 0;; ++attempt) {
      std::string temp = temporary_name(path_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_name_ = std::move(temp);
        break;
      }
      if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
      throw_os_error(errno, path_);
    }
  }
  file_.close();
  if (::rename(temp_name_.c_str(), path_.c_str()) != 0) throw_os_error(errno, path_);
  done_ = true;
}

void write_file_atomically(const std::string& path, std::string_view content) {
  AtomicFile file(path);
  file.write(content);
  file.commit();
}

}  // namespace zelvo::base
