// Files that appear under their name whole or not at all.
//
// An AtomicFile is written under no name (a nameless file of the target's
// directory where the system can make one, else a hidden temporary name
// beside the target) and renamed over its final name once complete. A
// reader never sees it half-written; a failed or abandoned write leaves
// the earlier file of that name as it was. Renaming also replaces whatever
// stands at the name, a link or a FIFO included, instead of writing
// through it or waiting on it.
//
// Every file is made relative to an open descriptor of its directory, so a
// path that fits the system's limit also fits its temporary names. Every
// temporary name is listed in a registry of the process while it exists:
// an exit or a SIGINT, SIGTERM, SIGHUP or SIGQUIT removes those still
// there (the signal then takes its usual effect), so that none outlives
// its run short of SIGKILL. Every error is the base OSError kind of its
// errno and names the final file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace zelvo::base {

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
  // Opens the directory at `path`, links followed.
  explicit Directory(std::string path);
  Directory(Directory&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  Directory& operator=(Directory&&) = delete;
  ~Directory();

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

class AtomicFile {
 public:
  // Begins the file that is to be `path`. Nothing shows under `path`
  // until commit(). Throws when no file can be made in its directory.
  explicit AtomicFile(std::string path);
  // Begins the file that is to be `name` in `dir`.
  AtomicFile(const Directory& dir, const std::string& name);
  // Not committed: the text is dropped and any temporary name removed.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view piece) { file_.write(piece); }
  // Appends bytes [offset, offset + length) of `source`'s text so far.
  void copy_from(AtomicFile& source, std::uint64_t offset, std::uint64_t length);
  // Overwrites bytes already written, from `offset` on.
  void write_at(std::uint64_t offset, std::string_view piece) { file_.write_at(offset, piece); }
  std::uint64_t size() const { return file_.size(); }
  const std::string& path() const { return path_; }

  // Completes the file under a temporary name beside its final one, where
  // nothing reads it: every byte written and the file closed, so that a
  // delayed write error shows here. Nothing changes under `path`.
  void finish();
  // Puts the complete file in place of `path` (finished first, when it is
  // not yet): renamed over it, replacing whatever was there. Once only.
  void commit();
  // Removes whatever stands under `path` now (nothing missing is fine),
  // ahead of a commit() that is to follow.
  void remove_earlier();

 private:
  struct Opened {
    int dir;
    int fd;
    std::string temp_name;
    bool nameless;
  };
  // Opens the new file `name` in the directory `dir` (taken over: closed
  // when this throws); errors name `path`.
  static Opened open_in(int dir, const std::string& name, const std::string& path);
  static Opened open_file_in(int dir, const std::string& name, const std::string& path);
  AtomicFile(std::string path, std::string name, Opened opened);
  void forget_temporary();

  std::string path_;
  std::string name_;       // the last part of path_, relative to dir_
  Fd dir_;
  std::string temp_name_;  // the named temporary, when there is one
  bool nameless_ = false;
  bool finished_ = false;
  bool done_ = false;
  FileWriter file_;
};

// Puts `first` and then `second` in place once both are complete: a
// failure before either takes its name leaves both names as they were.
// For files that belong together, such as a job and its text form: the
// earlier `second` is removed before `first` takes its name, so that a run
// stopped between the two leaves the new `first` alone, never beside the
// earlier `second`.
void commit_together(AtomicFile& first, AtomicFile& second);

// A new file of its own in the directory `dir_path`, named `prefix`, six
// random letters and digits, and `suffix`; created exclusively and readable
// by the owner alone. Until kept, its name is removed when it is dropped,
// at exit and on SIGINT, SIGTERM, SIGHUP and SIGQUIT, like an AtomicFile's
// temporary name.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& dir_path, std::string_view prefix, std::string_view suffix);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write(std::string_view piece) { file_.write(piece); }
  const std::string& path() const { return path_; }
  // Closes the file and keeps it under its name; its path.
  const std::string& keep();

 private:
  struct Made {
    std::string path;
    std::string name;
    int dir;
    int fd;
  };
  static Made make(const std::string& dir_path, std::string_view prefix, std::string_view suffix);
  explicit TemporaryFile(Made made);

  std::string path_;
  std::string name_;
  Fd dir_;
  bool kept_ = false;
  FileWriter file_;
};

// Writes `content` as the whole file `path`, through an AtomicFile.
void write_file_atomically(const std::string& path, std::string_view content);

}  // namespace zelvo::base
