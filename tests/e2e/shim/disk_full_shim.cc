// A disk that fills up, for the end-to-end tests, loaded into a program with
// LD_PRELOAD: writes into files under the directory ZELVO_TEST_FULL_DIR
// succeed for ZELVO_TEST_FULL_AFTER bytes in all, then fail with ENOSPC
// (the write that crosses the mark writes what still fits). Other files are
// written as usual.
//
// It also stands in for an interrupt and for a file system without nameless
// files: with ZELVO_TEST_SIGNAL (a signal number) and ZELVO_TEST_SIGNAL_AT
// ("link", "rename" or "unlink"), the ZELVO_TEST_SIGNAL_NTH-th (default
// 1st) linkat, renameat or unlink/unlinkat raises that signal, right after
// the link is made, right before the rename or right before the removal;
// with ZELVO_TEST_NO_TMPFILE=1 a nameless file (O_TMPFILE) cannot be made
// (EOPNOTSUPP).
//
// Built without the sanitizers, so that it can be loaded before their
// runtime.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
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

// Counts the calls of `at` ("link", "rename" or "unlink") and raises the
// signal asked for at the one asked for.
void maybe_raise(const char* at) {
  static int calls = 0;
  const char* sig = getenv("ZELVO_TEST_SIGNAL");
  const char* where = getenv("ZELVO_TEST_SIGNAL_AT");
  if (!sig || !where || strcmp(where, at) != 0) return;
  const char* nth = getenv("ZELVO_TEST_SIGNAL_NTH");
  if (++calls == (nth ? atoi(nth) : 1)) raise(atoi(sig));
}

bool no_tmpfile(int flags) {
  const char* off = getenv("ZELVO_TEST_NO_TMPFILE");
  return off && strcmp(off, "1") == 0 && (flags & O_TMPFILE) == O_TMPFILE;
}

int open_at(const char* real_name, int dir, const char* path, int flags, mode_t mode) {
  if (no_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const auto real = next<int (*)(int, const char*, int, ...)>(real_name);
  return real(dir, path, flags, mode);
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

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  const int r = real(from_dir, from, to_dir, to, flags);
  if (r == 0) maybe_raise("link");
  return r;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  maybe_raise("rename");
  return real(from_dir, from, to_dir, to);
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  maybe_raise("unlink");
  return real(dir, path, flags);
}

extern "C" int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  maybe_raise("unlink");
  return real(path);
}

// The mode argument is there only with O_CREAT or O_TMPFILE.
#define ZELVO_MODE_ARG(flags)                                        \
  mode_t mode = 0;                                                   \
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) { \
    va_list ap;                                                      \
    va_start(ap, flags);                                             \
    mode = static_cast<mode_t>(va_arg(ap, int));                     \
    va_end(ap);                                                      \
  }

extern "C" int openat(int dir, const char* path, int flags, ...) {
  ZELVO_MODE_ARG(flags)
  return open_at("openat", dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  ZELVO_MODE_ARG(flags)
  return open_at("openat64", dir, path, flags, mode);
}
