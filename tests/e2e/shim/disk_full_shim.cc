// A disk that fills up, for the end-to-end tests, loaded into a program with
// LD_PRELOAD: writes into files under the directory ZELVO_TEST_FULL_DIR
// succeed for ZELVO_TEST_FULL_AFTER bytes in all, then fail with ENOSPC
// (the write that crosses the mark writes what still fits). Other files are
// written as usual. Built without the sanitizers, so that it can be loaded
// before their runtime.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::size_t used = 0;

// How many of `n` bytes to `fd` may still be written: n for a file outside
// the directory.
std::size_t room(int fd, std::size_t n) {
  const char* dir = getenv("ZELVO_TEST_FULL_DIR");
  const char* after = getenv("ZELVO_TEST_FULL_AFTER");
  if (!dir || !after) return n;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t len = readlink(link, target, sizeof target - 1);
  if (len <= 0) return n;
  target[len] = '\0';
  const std::size_t dir_len = strlen(dir);
  if (strncmp(target, dir, dir_len) != 0 || target[dir_len] != '/') return n;
  const std::size_t budget = strtoull(after, nullptr, 10);
  const std::size_t left = used >= budget ? 0 : budget - used;
  const std::size_t take = n < left ? n : left;
  used += take;
  return take;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  const std::size_t take = room(fd, n);
  if (take == 0 && n > 0) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, take);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const std::size_t take = room(fd, n);
  if (take == 0 && n > 0) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, take, offset);
}

extern "C" ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off, size_t n, unsigned flags) {
  static const auto real = next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  const std::size_t take = room(out, n);
  if (take == 0 && n > 0) {
    errno = ENOSPC;
    return -1;
  }
  return real(in, in_off, out, out_off, take, flags);
}
