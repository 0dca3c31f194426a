#include "base/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "base/text.h"

namespace zelvo::base {

namespace {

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

// The start of a hidden name beside `name` in its directory:
// ".<name>." (the random part follows), cut short where the whole would
// pass NAME_MAX.
std::string temporary_prefix(const std::string& name) {
  return "." + name.substr(0, std::min<std::size_t>(name.size(), NAME_MAX - 8)) + ".";
}

// The last part of `path`: all of it when it has no "/".
std::string last_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A link to the open file's inode, which lets linkat give a nameless file
// a name. Only when /proc is there to provide it.
std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

AtomicFile::Opened AtomicFile::open_file_in(int dir, const std::string& name, const std::string& path) {
  if (path.find('\0') != std::string::npos) throw OSError("Embedded null byte in path: " + quoted(path));
  // A nameless file is created with the mode a named one would get.
  if (::access("/proc/self/fd", X_OK) == 0) {
    int fd;
    do {
      fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return {fd, TemporaryName(), true};
    // Where the directory is closed to us, a named file fails alike.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) throw_os_error(errno, path);
  }
  // A file system without nameless files: a hidden name beside the target.
  int fd = -1;
  TemporaryName temp(
      dir, temporary_prefix(name), "",
      [&](const std::string& n) {
        fd = ::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        return fd >= 0;
      },
      path);
  if (::fchmod(fd, new_file_mode()) != 0) {
    const int err = errno;
    ::close(fd);
    throw_os_error(err, path);  // the temporary name goes with `temp`
  }
  return {fd, std::move(temp), false};
}

AtomicFile::AtomicFile(std::string path)
    : AtomicFile(path, last_part(path), Directory::containing(path)) {}

AtomicFile::AtomicFile(const Directory& dir, const std::string& name)
    : AtomicFile(dir.path_of(name), name, dir.another_handle(dir.path_of(name))) {}

AtomicFile::AtomicFile(std::string path, std::string name, Directory&& dir)
    : AtomicFile(path, name, std::move(dir), open_file_in(dir.fd(), name, path)) {}

AtomicFile::AtomicFile(std::string path, std::string name, Directory&& dir, Opened opened)
    : path_(std::move(path)),
      name_(std::move(name)),
      dir_(std::move(dir)),
      temp_(std::move(opened.temp)),
      nameless_(opened.nameless),
      file_(path_, opened.fd) {}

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
    temp_ = TemporaryName(
        dir_.fd(), temporary_prefix(name_), "",
        [&](const std::string& n) {
          return ::linkat(AT_FDCWD, self.c_str(), dir_.fd(), n.c_str(), AT_SYMLINK_FOLLOW) == 0;
        },
        path_);
  }
  file_.close();
  finished_ = true;
}

void AtomicFile::commit() {
  if (done_) return;
  finish();
  temp_.rename_to(name_, path_);
  done_ = true;
}

void AtomicFile::remove_earlier() {
  if (::unlinkat(dir_.fd(), name_.c_str(), 0) != 0 && errno != ENOENT) throw_os_error(errno, path_);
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
