// The diff map (new-side file path -> that file's section of the diff) and
// diff_by_file.json, the file that holds it in the jobs directory.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/directory.h"

namespace zelvo::skill {

// The diff map: new-side file path -> that file's section of the raw
// unified diff (from its "diff --git" line up to the next one, line ends
// included), keys in the order in which each path first occurs. A path met
// again keeps its first place and takes the later section's text.
class DiffMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Stores `section` under `path` (replacing an earlier section's text).
  void set(std::string path, std::string section);
  // The section stored under `path`, or nullptr.
  const std::string* find(std::string_view path) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The keys, in map order.
  std::vector<std::string> keys() const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Splits the whole raw diff into the diff map. Never fails on text input.
//
// Lines end at LF only, as git counts them (a lone CR is text). A line
// beginning with "diff --git" opens a section; text before the first one
// is dropped, and so is a section whose header is malformed (fewer than
// four words) or names no path. The key is the whole new-side path of the section, spaces
// included, found in this order:
//   1. the "+++ " line of the section's extended header (before the first
//      "@@" line), unless it is /dev/null: git's trailing tab dropped,
//      C-style quoting undone, one leading "b/" removed;
//   2. else a "rename to " or "copy to " line of the extended header;
//   3. else the header "diff --git a/OLD b/NEW" itself: quoted sides are
//      read exactly; unquoted, the two halves "a/P b/P" of a header whose
//      sides are equal give P (so "a/x y b/x y" gives "x y"); otherwise the
//      text after the first " b/".
// A deleted file ("+++ /dev/null") thus keys under its path from the header.
// This matches the `file_path` that the core library's diff parser gives the
// same section, so findings on a path with a space find their section.
DiffMap build_diff_by_file(std::string_view full_diff);

// The diff map as diff_by_file.json holds it (the jobs-directory JSON form).
std::string diff_map_json(const DiffMap& map);

// diff_by_file.json in the making: each section's entry is written in the
// file's own form as soon as the section has ended, into a file that takes
// the name at the end (base::AtomicFile). A path met again keeps its first
// place and takes the later section's text: then a second file is put
// together from the entries of the first and takes the name instead. An
// error while writing is held until the file is due.
class SectionsFile {
 public:
  // The file `name` in the directory `dir`, written through it.
  SectionsFile(base::Directory dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)), path_(dir_.path_of(name_)) {}

  void add(std::string key, std::string_view section);

  // Throws when the file has grown past what the later phases read of it.
  void check_size() const;

  // The paths, in the file's order.
  std::vector<std::string> keys() const;

  // Makes the file, or throws the error met while writing it.
  void write();

 private:
  struct Entry {
    std::string key;
    std::uint64_t offset;  // of the value's JSON text in file_
    std::uint64_t length;
  };

  base::Directory dir_;
  std::string name_;
  std::string path_;
  std::optional<base::AtomicFile> file_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
  bool replaced_ = false;
  std::exception_ptr error_;
  std::string piece_;
};

}  // namespace zelvo::skill
