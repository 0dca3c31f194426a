/*
 * Writes the diff map's JSON file entry by entry while sections arrive, and finishes it at
 * write(). add records each key's first position, appends the entry to a lazily opened atomic
 * file, and notes the byte range of the value's JSON text. If no key repeated, write() closes and
 * commits that file. Otherwise it builds a second file from the recorded ranges. Errors are stored
 * by add and rethrown only by write().
 */
#include "skill/diff_map_file.h"

#include "base/files.h"
#include "base/json.h"
#include "skill/jobs_dir.h"

namespace zelvo::skill {

namespace {

// The JSON objects of the jobs directory: "{}" when empty, else one
// "key": value entry a line, indented by two.
std::string_view object_opening(bool first_entry) { return first_entry ? "{\n  " : ",\n  "; }
std::string_view object_closing(bool empty) { return empty ? "{}" : "\n}"; }

}  // namespace

void DiffMapFile::add(std::string key, std::string_view section) {
  // A duplicate key keeps its slot and sets replaced_, because the streamed file now holds the key
  // twice.
  auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (inserted) entries_.push_back(Entry{std::move(key), 0, 0});
  else replaced_ = true;
  if (error_) return;
  try {
    // The file is opened on the first add only, so a map with no sections never creates it.
    if (!file_) file_.emplace(dir_, name_);
    Entry& entry = entries_[it->second];
    entry_text_.assign(object_opening(file_->size() == 0));
    base::append_json_string(entry_text_, entry.key);
    entry_text_ += ": ";
    const std::size_t value_at = entry_text_.size();
    base::append_json_string(entry_text_, section);
    // file_->size() is read before the write, which makes the offset absolute within the file.
    entry.offset = file_->size() + value_at;
    entry.length = entry_text_.size() - value_at;
    file_->write(entry_text_);
  } catch (...) {
    error_ = std::current_exception();
  }
}

void DiffMapFile::check_size() const {
  if (file_ && file_->size() > MAX_JOBS_FILE_BYTES) base::throw_file_too_large(path_, MAX_JOBS_FILE_BYTES);
}

std::vector<std::string> DiffMapFile::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.key);
  return out;
}

// A stored error wins over every other outcome, so a partly written file is never committed.
void DiffMapFile::write() {
  if (error_) std::rethrow_exception(error_);
  if (entries_.empty()) {
    base::AtomicFile out(dir_, name_);
    out.write(object_closing(true));
    out.commit();
  } else if (!replaced_) {
    file_->write(object_closing(false));
    file_->commit();
  } else {
    base::AtomicFile out(dir_, name_);
    bool first = true;
    for (const Entry& e : entries_) {
      entry_text_.assign(object_opening(first));
      first = false;
      base::append_json_string(entry_text_, e.key);
      entry_text_ += ": ";
      out.write(entry_text_);
      out.copy_from(*file_, e.offset, e.length);
    }
    out.write(object_closing(false));
    out.commit();
  }
}

}  // namespace zelvo::skill
