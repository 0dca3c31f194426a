// Files that appear under their name whole or not at all.
//
// An AtomicFile is written under no name (a nameless file of the target's
// directory where the system can make one, else a hidden temporary name
// beside the target) and renamed over its final name once complete. A
// reader never sees it half-written; a failed or abandoned write leaves
// the earlier file of that name as it was and no temporary file behind
// (but for a process killed between creating a named temporary and
// finishing it). Renaming also replaces whatever stands at the name, a
// link or a FIFO included, instead of writing through it or waiting on it.
// Every error is the base OSError kind of its errno and names the final
// file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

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

class AtomicFile {
 public:
  // Begins the file that is to be `path`. Nothing shows under `path`
  // until commit(). Throws when no file can be made in its directory.
  explicit AtomicFile(std::string path);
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

  // Puts the complete file in place of `path`: renamed over it, replacing
  // whatever was there. Once only.
  void commit();

 private:
  std::string path_;
  std::string temp_name_;  // the named temporary, when there is one
  bool nameless_ = false;
  bool done_ = false;
  FileWriter file_;

  struct Opened {
    int fd;
    std::string temp_name;
    bool nameless;
  };
  static Opened open_beside(const std::string& path);
  AtomicFile(std::string path, Opened opened);
};

// Writes `content` as the whole file `path`, through an AtomicFile.
void write_file_atomically(const std::string& path, std::string_view content);

}  // namespace zelvo::base
