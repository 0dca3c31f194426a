// Low-level file descriptor helpers shared by the file readers and writers.
#pragma once

#include <string_view>

namespace zelvo::base {

// Owns an open file descriptor (or -1) and closes it when it goes out of
// scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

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

// Writes all of `data`, again after interruptions and short writes. Returns
// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

}  // namespace zelvo::base
