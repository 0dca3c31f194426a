// Open file descriptors: an owner that closes one, and the writers that
// write all of a text to one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::base {

// Owns an open file descriptor (or -1) and closes it when it goes out of
// scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes the descriptor held, then takes over `other`'s.
  Fd& operator=(Fd&& other) noexcept;

  int get() const { return fd_; }
  // Closes now and returns ::close's result, so that a failing close (a
  // delayed write error) is seen; errno tells why.
  int close();
  // Gives up ownership: the descriptor stays open and is returned.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Whether the system shows each open file of this process as a path,
// /proc/self/fd/<n>: one that reaches the file (a nameless one included)
// from this process alone, and through which linkat gives it a name.
bool fd_paths_shown();
// That path of the open file `fd`; only where fd_paths_shown().
std::string fd_path(int fd);

// Writes all of `data`, again after interruptions and short writes. Returns
// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// An open file written piece by piece; small pieces are gathered and
// written together. Errors are the base OSError kind of their errno and
// name `name`.
class FileWriter {
 public:
  // Takes over `fd`, open for writing (and reading, for copy_from and
  // write_at through the same descriptor).
  FileWriter(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

  void write(std::string_view piece);
  // Appends `length` bytes of the open file `source` from `offset` on,
  // copied by the system where it can (no pass through this process).
  void copy_from(int source, std::uint64_t offset, std::uint64_t length);
  // Overwrites bytes already written, from `offset` on.
  void write_at(std::uint64_t offset, std::string_view piece);
  void flush();
  // Flushes and closes; a failing close (a delayed write error) throws.
  void close();
  // The bytes written so far, those still gathered included.
  std::uint64_t size() const { return written_; }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  void write_through(std::string_view piece);
  void copy_through(int source, off_t offset, std::uint64_t length);

  std::string name_;
  Fd fd_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

}  // namespace zelvo::base
