#include "base/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "base/random.h"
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

// The hidden name beside `name` in its directory that the file is
// completed under: ".<name>-", the random part, ".tmp"; `name` is cut
// short where the whole would pass NAME_MAX.
constexpr std::string_view kTemporarySuffix = ".tmp";

std::string temporary_prefix(const std::string& name) {
  constexpr std::size_t kOthers = 1 + 1 + RANDOM_NAME_CHARS + kTemporarySuffix.size();  // ".", "-", ..., ".tmp"
  return "." + name.substr(0, std::min<std::size_t>(name.size(), NAME_MAX - kOthers)) + "-";
}

// The last part of `path`: all of it when it has no "/".
std::string last_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

AtomicFile::Opened AtomicFile::open_file_in(int dir, const std::string& name, const std::string& path,
                                            std::optional<mode_t> mode) {
  if (path.find('\0') != std::string::npos) throw OSError("Embedded null byte in path: " + quoted(path));
  // The bits are set while the file has no name, or its temporary name
  // alone, so that the final name never carries others.
  const auto set_mode = [&](int fd, mode_t bits) {
    if (::fchmod(fd, bits) != 0) throw_os_error(errno, path);
  };
  if (fd_paths_shown()) {  // a nameless file can then be given a name
    int fd;
    do {
      fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);  // the bits of a named file
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      Fd file(fd);
      if (mode) set_mode(fd, *mode);
      return {std::move(file), TemporaryName(), true};
    }
    // Where the directory is closed to us, a named file fails alike.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) throw_os_error(errno, path);
  }
  // A file system without nameless files: a hidden name beside the target,
  // removed with `made` when the bits cannot be set.
  NewTemporaryFile made = create_temporary_file(dir, temporary_prefix(name), kTemporarySuffix, path);
  set_mode(made.fd.get(), mode.value_or(new_file_mode()));
  return {std::move(made.fd), std::move(made.name), false};
}

AtomicFile::AtomicFile(std::string path, std::optional<mode_t> mode)
    : AtomicFile(path, last_part(path), Directory::containing(path), mode) {}

AtomicFile::AtomicFile(const Directory& dir, const std::string& name)
    : AtomicFile(dir.path_of(name), name, dir.another_handle(dir.path_of(name)), std::nullopt) {}

AtomicFile::AtomicFile(std::string path, std::string name, Directory&& dir, std::optional<mode_t> mode)
    : AtomicFile(path, name, std::move(dir), open_file_in(dir.fd(), name, path, mode)) {}

AtomicFile::AtomicFile(std::string path, std::string name, Directory&& dir, Opened opened)
    : path_(std::move(path)),
      name_(std::move(name)),
      dir_(std::move(dir)),
      temp_(std::move(opened.temp)),
      nameless_(opened.nameless),
      file_(path_, opened.fd.release()) {}

void AtomicFile::copy_from(AtomicFile& source, std::uint64_t offset, std::uint64_t length) {
  source.file_.flush();
  file_.copy_from(source.file_.fd(), offset, length);
}

void AtomicFile::finish() {
  if (finished_) return;
  file_.flush();
  if (nameless_) {
    // Linked under a temporary name first: linkat never replaces a name.
    const std::string self = fd_path(file_.fd());
    temp_ = TemporaryName(
        dir_.fd(), temporary_prefix(name_), kTemporarySuffix,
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

void AtomicFile::remove_earlier() { dir_.remove(name_, path_); }

void commit_together(AtomicFile& first, AtomicFile& second) {
  first.finish();
  second.finish();
  second.remove_earlier();
  first.commit();
  second.commit();
}

std::optional<std::string_view> atomic_file_temporary_of(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kTemporarySuffix.size());
  if (name.size() < 1 + 1 + RANDOM_NAME_CHARS) return std::nullopt;  // a name, "-", the random part
  const std::size_t dash = name.size() - RANDOM_NAME_CHARS - 1;
  if (name[dash] != '-' || !is_random_name_part(name.substr(dash + 1))) return std::nullopt;
  return name.substr(0, dash);
}

void remove_left_temporaries(const Directory& dir, const std::function<bool(std::string_view)>& ours) {
  for (const std::string& name : dir.names()) {
    const std::optional<std::string_view> of = atomic_file_temporary_of(name);
    if (!of || !ours(*of)) continue;
    // A file of another link has a name that is not a temporary's.
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw_os_error(errno, dir.path_of(name));
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) dir.remove(name);
  }
}

}  // namespace zelvo::base
