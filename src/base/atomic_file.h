// Files that appear under their name whole or not at all, alone or in
// pairs.
//
// An AtomicFile is written under no name (a nameless file of the target's
// directory where the system can make one, else a hidden temporary name
// ".<name>-XXXXXX.tmp" beside the target, made exclusively) and renamed
// over its final name once complete, under that temporary name. A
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

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/directory.h"
#include "base/tempfile.h"

namespace zelvo::base {

class AtomicFile {
 public:
  // Begins the file that is to be `path`. Nothing shows under `path`
  // until commit(). Throws when no file can be made in its directory.
  // The file ends with the permission bits `mode`, whatever the umask;
  // without one, with those of a file made by open(..., 0666): 0666 less
  // the umask.
  explicit AtomicFile(std::string path, std::optional<mode_t> mode = std::nullopt);
  // Begins the file that is to be `name` in `dir`, with the bits of a new
  // file.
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
    Fd fd;
    TemporaryName temp;  // none for a nameless file
    bool nameless;
  };
  // Opens the new file that is to be `name` in the directory open as
  // `dir`, its bits set; errors name `path`.
  static Opened open_file_in(int dir, const std::string& name, const std::string& path,
                             std::optional<mode_t> mode);
  AtomicFile(std::string path, std::string name, Directory&& dir, std::optional<mode_t> mode);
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

// Puts `first` and then `second` in place once both are complete, for
// files that belong together, such as a job and its text form. Both are
// finished first; then the earlier `second` is removed, `first` renamed
// and `second` renamed, in this order. A failure or a stop leaves one of:
// both names as they were (while finishing, or when the removal fails);
// the earlier `first` with no `second` (between the removal and the first
// rename); the new `first` with no `second` (between the two renames); or
// both new. Never a new file beside an earlier one of the other name.
void commit_together(AtomicFile& first, AtomicFile& second);

// When `name` is one of the temporary names that an AtomicFile is
// completed under (".", the final name, "-", the random part of a
// base::random_name, ".tmp"), that final name; else nothing. The final
// name is cut short where the whole would pass NAME_MAX.
std::optional<std::string_view> atomic_file_temporary_of(std::string_view name);
// Removes every entry of `dir` that is the temporary name of a file that
// `ours` names (by its final name) and nothing else: what runs that were
// killed (SIGKILL) between completing such a file and renaming it left
// behind, a regular file of one link. Only for a run that holds the
// directory alone, so that no other run's file in the making is removed.
// Errors name the entry.
void remove_left_temporaries(const Directory& dir, const std::function<bool(std::string_view)>& ours);

}  // namespace zelvo::base
