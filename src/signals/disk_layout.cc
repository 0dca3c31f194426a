#include "signals/disk_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/random.h"

namespace zelvo::signals {

namespace {

constexpr int kMaxNameTries = 100;

// The temporary file of one write: closed and removed on every way out
// unless it has been renamed onto its destination.
class TempFile {
 public:
  TempFile(const std::string& dir, const std::string& prefix, const std::string& suffix) {
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
      std::string candidate = dir + "/" + base::random_name(prefix, suffix);
      int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST) base::throw_os_error(errno, candidate);
    }
    base::throw_os_error(EEXIST, dir + "/" + prefix + "*" + suffix);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());  // already gone or not removable: ignored
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) base::throw_os_error(errno, path_);
  }
  void rename_to(const std::string& dest) {
    if (::rename(path_.c_str(), dest.c_str()) != 0) base::throw_os_error(errno, dest);
    renamed_ = true;
  }

 private:
  int fd_ = -1;
  std::string path_;
  bool renamed_ = false;
};

}  // namespace

void atomic_json_write(const std::string& path, const base::Value& data, std::optional<mode_t> file_mode) {
  const std::string dest = base::normalize_path_text(path);
  std::string dir = ".";
  std::string name = dest;
  if (auto slash = dest.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : dest.substr(0, slash);
    name = dest.substr(slash + 1);
  }
  // Serialise first: a value without a JSON form fails before anything
  // touches the file system.
  const std::string text = base::json_dumps_line(data);

  TempFile tmp(dir == "/" ? "" : dir, "." + name + "-", ".tmp");
  if (const int err = base::write_all(tmp.fd(), text)) base::throw_os_error(err, tmp.path());
  // The bits are set before the rename, so the destination never carries
  // others; explicit, so the process's umask does not change them.
  if (::fchmod(tmp.fd(), file_mode.value_or(0600)) != 0) base::throw_os_error(errno, tmp.path());
  tmp.close();
  tmp.rename_to(dest);
}

namespace detail {

const std::string& default_cache_dir() {
  static const std::string dir = [] {
    std::optional<std::string> home = base::home_dir();
    if (!home || home->empty()) throw base::ModuleLoadError("cannot determine the home directory");
    return (std::filesystem::path(*home) / ".config" / "zelvo").string();
  }();
  return dir;
}

}  // namespace detail

}  // namespace zelvo::signals
