// An open directory, which files are made in, looked up in, listed and
// removed from by name whatever its path's length.
//
// Every directory is opened by this one opener, and every listing, walk
// and removal of a tree goes through a Directory: a path holding a NUL byte
// is refused as a whole ("Embedded null byte in path: 'path'"), an
// interrupted open is tried again, and every error is the base OSError
// kind of its errno, naming the path given. A walk that must stay inside
// a tree (a count, a removal) opens each directory below through its
// parent without following a link.
#pragma once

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

// An open directory that files are made in, removed from and looked up
// by name, whatever its path's length.
class Directory {
 public:
  // Opens the directory at `path`, links followed. Errors name `path`.
  explicit Directory(std::string path);
  // Opens the directory that the file `file_path` is to be made in (its
  // path up to the last "/", "." for a bare name). Errors name `file_path`.
  static Directory containing(const std::string& file_path);
  Directory(Directory&& other) noexcept = default;
  Directory& operator=(Directory&&) = delete;

  // Another handle of the same directory, for an owner of its own. Errors
  // name `shown`.
  Directory another_handle(const std::string& shown) const;
  // Opens the directory `name` inside this one without following a link,
  // making it when it is missing. A link standing at the name (to a
  // directory or anywhere else) is removed and a directory of our own
  // made in its place, so that nothing is written or removed through it.
  Directory subdirectory(const std::string& name) const;
  // Opens the existing directory `name` inside this one without following
  // a link: a link standing at the name, or anything else that is not a
  // directory, is an error. Errors name the entry's path_of.
  Directory open_subdirectory(const std::string& name) const;
  // What stands at the entry `name`: a link is kLink itself, or with
  // `follow_links` what it leads to (kMissing when that cannot be reached).
  // Errors other than a missing entry name the entry's path_of.
  enum class Kind { kMissing, kRegular, kDirectory, kLink, kOther };
  Kind kind_of(const std::string& name, bool follow_links) const;
  // The names of the entries, "." and ".." left out, in no set order.
  std::vector<std::string> names() const;
  // Removes the entry `name` (not a directory); a missing one is fine.
  // Errors name `shown`, or the entry's path_of when it is empty.
  void remove(const std::string& name, std::string_view shown = {}) const;
  // Removes the directory `name` inside this one with everything in it. A
  // link met at any depth is removed itself, never followed: only real
  // directories are descended into, each opened without following a link.
  // `name` itself must be a directory, not a link to one. The first error
  // stops the removal, naming the entry it met; what was removed stays so.
  void remove_tree(const std::string& name) const;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The path text of the entry `name`, for messages and for other programs.
  std::string path_of(const std::string& name) const;

 private:
  Directory(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  Fd fd_;
};

}  // namespace zelvo::base
