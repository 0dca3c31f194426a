// Files that appear under their name whole or not at all, alone or in
// pairs.
//
// An AtomicFile is written under no name (a nameless file of the target's
// directory where the system can make one, else a hidden temporary name
// beside the target) and renamed over its final name once complete. A
// reader never sees it half-written; a failed or abandoned write leaves
// the earlier file of that name as it was. Renaming also replaces whatever
// stands at the name, a link or a FIFO included, instead of writing
// through it or waiting on it.
//
// Every file is made relative to an open handle of its directory
// (directory.h), so a path that fits the system's limit also fits its
// temporary names; every temporary name is one of tempfile.h, gone with
// whatever ends the run. Every error is the base OSError kind of its errno
// and names the final file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/directory.h"
#include "base/tempfile.h"

namespace zelvo::base {

class AtomicFile {
 public:
  // Begins the file that is to be `path`. Nothing shows under `path`
  // until commit(). Throws when no file can be made in its directory.
  explicit AtomicFile(std::string path);
  // Begins the file that is to be `name` in `dir`.
  AtomicFile(const Directory& dir, const std::string& name);
  // Not committed: the text is dropped and any temporary name removed.
  ~AtomicFile() = default;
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
    int fd;
    TemporaryName temp;  // none for a nameless file
    bool nameless;
  };
  // Opens the new file that is to be `name` in the directory open as
  // `dir`; errors name `path`.
  static Opened open_file_in(int dir, const std::string& name, const std::string& path);
  AtomicFile(std::string path, std::string name, Directory&& dir);
  AtomicFile(std::string path, std::string name, Directory&& dir, Opened opened);

  std::string path_;
  std::string name_;  // the last part of path_, relative to dir_
  Directory dir_;
  TemporaryName temp_;  // the temporary name, while there is one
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

// Writes `content` as the whole file `path`, through an AtomicFile.
void write_file_atomically(const std::string& path, std::string_view content);

}  // namespace zelvo::base
