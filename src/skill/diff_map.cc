/*
 * Splits a whole diff into an in-memory map from file path to diff section, turns that map into
 * the jobs-directory JSON text, and can also stream the same JSON to disk one section at a time.
 * DiffMap keeps entries in a vector, which fixes the order, and a hash index from path to vector
 * slot, which lets a repeated path be updated in place. build_diff_by_file feeds every keyed
 * section from one final SectionSplitter pass into set. SectionsFile appends each entry to a
 * growing file as it comes and records where each value's JSON text lies in it. write() then
 * either closes that file or, after a repeated key, rebuilds a fresh one from those records.
 */
#include "skill/diff_map.h"

#include "base/files.h"
#include "base/json.h"
#include "skill/diff_sections.h"
#include "skill/jobs_dir.h"

namespace zelvo::skill {

namespace {

// The JSON objects of the jobs directory: "{}" when empty, else one
// "key": value entry a line, indented by two.
std::string_view object_opening(bool first_entry) { return first_entry ? "{\n  " : ",\n  "; }
// After at least one entry the "{" was already written by object_opening, so only the newline and
// brace remain.
std::string_view object_closing(bool empty) { return empty ? "{}" : "\n}"; }

}  // namespace

void DiffMap::set(std::string path, std::string section) {
  // A repeated path overwrites the text in its existing slot, so the order stays that of first
  // occurrence.
  auto it = index_.find(path);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(section);
    return;
  }
  // The index is filled before the path is moved into entries_, and entries_.size() is the slot
  // the new entry is about to take.
  index_.emplace(path, entries_.size());
  entries_.emplace_back(std::move(path), std::move(section));
}

const std::string* DiffMap::find(std::string_view path) const {
  auto it = index_.find(std::string(path));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<std::string> DiffMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.first);
  return out;
}

DiffMap build_diff_by_file(std::string_view full_diff) {
  DiffMap map;
  SectionSplitter splitter(
      [&map](std::string key, std::string_view section) { map.set(std::move(key), std::string(section)); });
  // A single final call takes the whole text and closes the last section, so needed_from and
  // rebase are not needed here.
  splitter.advance(full_diff, true);
  return map;
}

std::string diff_map_json(const DiffMap& map) {
  std::string out;
  bool first = true;
  for (const auto& [path, section] : map.entries()) {
    out += object_opening(first);
    first = false;
    base::append_json_string(out, path);
    out += ": ";
    base::append_json_string(out, section);
  }
  // An empty map gives "{}"; one entry {"a": "x"} gives "{\n  \"a\": \"x\"\n}".
  out += object_closing(map.empty());
  return out;
}

void SectionsFile::add(std::string key, std::string_view section) {
  // `key` is passed as an lvalue and so is copied into the index, which leaves it intact for the
  // move below.
  auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (inserted) entries_.push_back(Entry{std::move(key), 0, 0});
  else replaced_ = true;
  // Keys are still recorded after an error, so keys() stays complete; only the writing stops.
  if (error_) return;
  try {
    if (!file_) file_.emplace(dir_, name_);
    Entry& entry = entries_[it->second];
    piece_.assign(object_opening(file_->size() == 0));
    base::append_json_string(piece_, entry.key);
    piece_ += ": ";
    // For the first entry with key "p" and value "x", the prefix "{\n  \"p\": " is 9 characters
    // long, so offset becomes 0 + 9 and length becomes 3.
    const std::size_t value_at = piece_.size();
    base::append_json_string(piece_, section);
    entry.offset = file_->size() + value_at;
    entry.length = piece_.size() - value_at;
    file_->write(piece_);
  } catch (...) {
    error_ = std::current_exception();
  }
}

void SectionsFile::check_size() const {
  if (file_ && file_->size() > MAX_JOBS_FILE_BYTES) base::throw_file_too_large(path_, MAX_JOBS_FILE_BYTES);
}

std::vector<std::string> SectionsFile::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.key);
  return out;
}

void SectionsFile::write() {
  if (error_) std::rethrow_exception(error_);
  // No add ever ran, so file_ was never opened, and a separate file receives "{}".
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
      piece_.assign(object_opening(first));
      first = false;
      base::append_json_string(piece_, e.key);
      piece_ += ": ";
      out.write(piece_);
      out.copy_from(*file_, e.offset, e.length);
    }
    out.write(object_closing(false));
    out.commit();
  }
}

}  // namespace zelvo::skill
