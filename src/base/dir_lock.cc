#include "base/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/errors.h"

namespace zelvo::base {

std::optional<DirLock> DirLock::try_lock(const Directory& dir) {
  // The handle of `dir` is for entries only (flock refuses it): the lock
  // takes an opening of its own, which this lock alone holds.
  const int fd = open_directory_at(dir.fd(), ".", O_RDONLY);
  if (fd < 0) throw_os_error(errno, dir.path());
  DirLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw_os_error(errno, dir.path());
  }
}

}  // namespace zelvo::base
