#include "base/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "base/path.h"
#include "base/text.h"

namespace zelvo::base {

namespace {

// Opens the directory at `path`; errors name `shown`.
int open_directory(const std::string& path, const std::string& shown) {
  // The C call would see only the text before the NUL: another directory.
  if (path.find('\0') != std::string::npos) throw OSError("Embedded null byte in path: " + quoted(shown));
  const int fd = open_directory_at(AT_FDCWD, path, O_PATH);
  if (fd < 0) throw_os_error(errno, shown);
  return fd;
}

}  // namespace

int open_directory_at(int at, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(at, name.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// --- Directory ---------------------------------------------------------------------

Directory::Directory(std::string path) : path_(std::move(path)), fd_(open_directory(path_, path_)) {}

Directory Directory::containing(const std::string& file_path) {
  const std::size_t slash = file_path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file_path.substr(0, slash);
  const int fd = open_directory(dir, file_path);
  return Directory(std::move(dir), fd);
}

Directory Directory::another_handle(const std::string& shown) const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw_os_error(errno, shown);
  return Directory(path_, fd);
}

std::string Directory::path_of(const std::string& name) const { return join_path_text(path_, name); }

Directory Directory::subdirectory(const std::string& name) const {
  const std::string path = path_of(name);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = open_directory_at(fd_.get(), name, O_PATH | O_NOFOLLOW);
    if (fd >= 0) return Directory(path, fd);
    if (errno == ENOENT) {
      if (::mkdirat(fd_.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(errno, path);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      // A link: ours is a directory of its own, never the place it leads to.
      if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw_os_error(errno, path);
      continue;
    }
    throw_os_error(err, path);
  }
  throw_os_error(EAGAIN, path);  // replaced again and again while we worked
}

Directory Directory::open_subdirectory(const std::string& name) const {
  const int fd = open_directory_at(fd_.get(), name, O_PATH | O_NOFOLLOW);
  if (fd < 0) throw_os_error(errno, path_of(name));
  return Directory(path_of(name), fd);
}

Directory::Kind Directory::kind_of(const std::string& name, bool follow_links) const {
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone, or a link that leads nowhere (or round in a loop).
    if (errno == ENOENT || errno == ENOTDIR || (follow_links && errno == ELOOP)) return Kind::kMissing;
    throw_os_error(errno, path_of(name));
  }
  if (S_ISREG(st.st_mode)) return Kind::kRegular;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  return Kind::kOther;
}

void Directory::remove_tree(const std::string& name) const {
  {
    const Directory sub = open_subdirectory(name);
    for (const std::string& entry : sub.names()) {
      if (::unlinkat(sub.fd(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
      const int err = errno;
      // Only a real directory is descended into: a link, even to one, was
      // unlinked above, and one put in a directory's place since then
      // fails to open here rather than lead out of the tree.
      if ((err == EISDIR || err == EPERM) && sub.kind_of(entry, false) == Kind::kDirectory) {
        sub.remove_tree(entry);
        continue;
      }
      throw_os_error(err, sub.path_of(entry));
    }
  }
  if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0) throw_os_error(errno, path_of(name));
}

std::vector<std::string> Directory::names() const {
  // The handle is for entries only: the listing reads the directory anew.
  const int fd = open_directory_at(fd_.get(), ".", O_RDONLY);
  if (fd < 0) throw_os_error(errno, path_);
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

void Directory::remove(const std::string& name, std::string_view shown) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) == 0 || errno == ENOENT) return;
  throw_os_error(errno, shown.empty() ? path_of(name) : std::string(shown));
}

}  // namespace zelvo::base
