// The primitives that files are made and written with: an open directory,
// which files are made in, looked up in and removed from by name whatever
// its path's length, and a buffered writer of an open file.
//
// Every directory is opened by this one opener: a path holding a NUL byte
// is refused as a whole ("Embedded null byte in path: 'path'"), an
// interrupted open is tried again, and every error is the base OSError
// kind of its errno, naming the path given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace zelvo::base {

// Opens the directory `name` relative to `at` (AT_FDCWD: the working
// directory) with `flags` and O_DIRECTORY | O_CLOEXEC: O_PATH for a handle
// that entries are made, opened and removed through, O_RDONLY to list them.
// Again when interrupted; -1 with errno when it fails. The one opener of
// directories: the others below, and the lookup of paths longer than the
// system takes whole (base/files), go through it.
int open_directory_at(int at, const std::string& name, int flags);

// An open file written piece by piece; small pieces are gathered and
// written together. Errors name `name`.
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

// An open directory that files are made in, removed from and looked up
// by name, whatever its path's length.
class Directory {
 public:
  // Opens the directory at `path`, links followed. Errors name `path`.
  explicit Directory(std::string path);
  // Opens the directory that the file `file_path` is to be made in (its
  // path up to the last "/", "." for a bare name). Errors name `file_path`.
  static Directory containing(const std::string& file_path);
  Directory(Directory&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  Directory& operator=(Directory&&) = delete;
  ~Directory();

  // Another handle of the same directory, for an owner of its own. Errors
  // name `shown`.
  Directory another_handle(const std::string& shown) const;
  // Opens the directory `name` inside this one without following a link,
  // making it when it is missing. A link standing at the name (to a
  // directory or anywhere else) is removed and a directory of our own
  // made in its place, so that nothing is written or removed through it.
  Directory subdirectory(const std::string& name) const;
  // The names of the entries, "." and ".." left out, in no set order.
  std::vector<std::string> names() const;
  // Removes the entry `name` (not a directory); a missing one is fine.
  void remove(const std::string& name) const;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The path text of the entry `name`, for messages and for other programs.
  std::string path_of(const std::string& name) const;

 private:
  Directory(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

}  // namespace zelvo::base
