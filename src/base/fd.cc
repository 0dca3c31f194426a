/*
 * Closes owned descriptors, writes whole buffers again after short and interrupted writes, and
 * backs FileWriter. FileWriter gathers small pieces in a buffer of up to 256 KiB. It flushes that
 * buffer before anything goes straight to the descriptor (copy_from, write_at, close), so bytes
 * reach the file in the order given.
 */
#include "base/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"

namespace zelvo::base {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Without this check, assigning an Fd to itself would close the descriptor it then takes over.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int Fd::close() {
  const int fd = fd_;
  // fd_ is cleared before closing, so the destructor never closes the number a second time, even
  // when close fails.
  fd_ = -1;
  return ::close(fd);
}

bool fd_paths_shown() { return ::access("/proc/self/fd", X_OK) == 0; }

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// --- FileWriter --------------------------------------------------------------------

void FileWriter::write(std::string_view piece) {
  // The piece is counted before it reaches the descriptor, so size() includes bytes still
  // gathered.
  written_ += piece.size();
  if (buffer_.size() + piece.size() <= kBufferSize) {
    buffer_.append(piece);
    return;
  }
  flush();
  // After the flush, a piece under 256 KiB is gathered and a larger one written straight through:
  // with 200 KiB gathered and a 100 KiB piece, the 200 KiB are written and the 100 KiB kept.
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
    // The kernel advances off as it reads; the null output offset appends at the descriptor's
    // current position.
    const ssize_t n = ::copy_file_range(source, &off, fd_.get(), nullptr, length, 0);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
      // off holds how far the system copy got, so the read-and-write copy goes on from there.
      copy_through(source, off, length);  // not between these two files: read and write
      return;
    }
    // n of 0 means the source ended before `length` bytes, reported as EIO.
    throw_os_error(n < 0 ? errno : EIO, name_);  // a read error, or the source ended early
  }
}

void FileWriter::write_at(std::uint64_t offset, std::string_view piece) {
  flush();
  auto off = static_cast<off_t>(offset);
  while (!piece.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), piece.data(), piece.size(), off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is taken as EIO, so the loop cannot run forever.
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
  // The buffer is the smaller of `length` and 256 KiB, so a short copy allocates only what it
  // needs.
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

}  // namespace zelvo::base
