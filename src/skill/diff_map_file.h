// The diff map, diff_by_file.json in the jobs directory: each file's whole
// new-side path (section_key) -> that file's section of the raw unified
// diff (from its "diff --git" line up to the next one, line ends included),
// keys in the order in which each path first occurs. A path met again
// keeps its first place and takes the later section's text.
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

// The diff map's file in the making: each section's entry is written in
// the file's own form (the jobs-directory JSON object) as soon as the
// section has ended, into a file that takes the name at the end
// (base::AtomicFile). When a path is met again, a second file is put
// together from the entries of the first and takes the name instead. An
// error while writing is held until the file is due.
class DiffMapFile {
 public:
  // The file `name` in the directory `dir`, written through it.
  DiffMapFile(base::Directory dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)), path_(dir_.path_of(name_)) {}

  // Enters `section` under `key`.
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
  std::string entry_text_;  // the JSON text of an entry, reused
};

}  // namespace zelvo::skill
