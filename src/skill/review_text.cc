/*
 * Builds the reviewers' diff text one change at a time and writes it into every job's files. add()
 * counts each change, drops excluded ones and those no pattern matches, renders each kept change
 * with shown names, and appends it to every job's JSON file as an escaped string body and to its
 * text form wrapped. The job files are created on the first kept change. A write error is held and
 * rethrown by finish_job(), which writes the tails, fills in the text form's first line from the
 * meter, and commits the two files together.
 */
#include "skill/review_text.h"

#include <algorithm>
#include <optional>

#include "base/fnmatch.h"
#include "base/json.h"
#include "base/shown_name.h"
#include "core/agent_loader.h"

namespace zelvo::skill {
namespace {

// The change with its paths shown by `names`; nothing when both show as
// they are.
std::optional<zelvo_core::core::diff_parser::FileChange> change_shown(
    const zelvo_core::core::diff_parser::FileChange& change, base::ShownNames& names) {
  // Both paths go through `names`, so a path that needs quoting is shown that way. Returning
  // nothing when neither changed lets the caller use the original change without a copy.
  std::string file_path = names(change.file_path);
  std::string old_path = names(change.old_path);
  if (file_path == change.file_path && old_path == change.old_path) return std::nullopt;
  zelvo_core::core::diff_parser::FileChange shown = change;
  shown.file_path = std::move(file_path);
  shown.old_path = std::move(old_path);
  return shown;
}

}  // namespace

void ReviewText::add(zelvo_core::core::diff_parser::FileChange&& change) {
  namespace diff_parser = zelvo_core::core::diff_parser;
  ++parsed_;
  // An excluded change is counted in both parsed_ and excluded_ and goes no further.
  if (diff_parser::is_excluded(change, {})) {
    ++excluded_;
    return;
  }
  // With no patterns every change passes. Otherwise the file path must match at least one glob,
  // and a change filtered out here counts as parsed but neither excluded nor kept.
  if (!patterns_.empty() && std::none_of(patterns_.begin(), patterns_.end(), [&](const std::string& pattern) {
        return base::fnmatch(change.file_path, pattern);
      }))
    return;
  // Once an error is held, writing stops, but counting and keeping go on, so kept_ still counts
  // every kept change.
  if (!error_ && !jobs_.empty()) {
    try {
      // The files open on the first kept change, each starting with its head, so a diff with no
      // kept change creates none.
      if (files_.empty()) {
        for (const JobFile& job : jobs_) {
          files_.emplace_back(dir_, job.name).write(job.head);
          texts_.emplace_back(dir_, job.text_name).write(job.text_head);
        }
      }
      text_.clear();
      // Every change after the first is preceded by a blank line, the same separator
      // shown_diff_text uses.
      if (kept_ > 0) text_ += "\n\n";
      append_shown_change(text_, change, names_);
      wrapped_.clear();
      append_job_text_body(wrapped_, text_);  // text_ begins at the start of a line
      // The meter sees each wrapped piece in order, so finish_job can count lines without reading
      // the files back.
      meter_.add(wrapped_);
      escaped_.clear();
      base::append_json_string(escaped_, text_);
      // append_json_string writes a quoted string. Dropping its first and last bytes leaves only
      // the escaped body, so the pieces from successive calls join into one continuous string body
      // in the JSON file.
      const std::string_view body = std::string_view(escaped_).substr(1, escaped_.size() - 2);
      for (base::AtomicFile& file : files_) file.write(body);
      for (base::AtomicFile& file : texts_) file.write(wrapped_);
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  ++kept_;
  if (keep_changes_) kept_changes_.push_back(std::move(change));
}

void ReviewText::finish_job(std::size_t i, std::string_view tail, std::string_view text_tail) {
  // A held error surfaces before any tail is written.
  if (error_) std::rethrow_exception(error_);
  // at() throws if no change was kept, because files_ and texts_ are filled only then, or if `i`
  // is out of range.
  base::AtomicFile& json = files_.at(i);
  base::AtomicFile& text = texts_.at(i);
  json.write(tail);
  text.write(text_tail);
  // This job's tail is measured on a copy, so meter_ stays at the shared head and review text for
  // every other job's finish.
  JobTextMeter meter = meter_;
  meter.add(text_tail);
  // The first line holds the token and the measured counts, which are known only once the tail is
  // written, so it is written last, at offset 0.
  text.write_at(0, job_text_first_line(jobs_[i].token, meter.lines(), meter.page_lines()));
  base::commit_together(json, text);
}

std::string build_tool_scope_constraint(const std::vector<std::string>& diff_files) {
  std::string out =
      "Available tools: Read, Grep, Glob (read-only) plus Write for your output file. Focus your review on the "
      "file paths listed below (the files modified in this PR) and anchor every finding to one of them; "
      "findings against paths outside this list are invalid. You may read other repository paths for "
      "read-only verification where guard_rails.md requires it (missing-symbol claims, cross-file impact).";
  // With no files, "(none)" stands on the same line as the heading.
  if (diff_files.empty()) return out + "\n\nFiles modified in this PR: (none)";
  out += "\n\nFiles modified in this PR:\n";
  bool first = true;
  for (const std::string& path : diff_files) {
    // Paths are joined by line ends with none after the last, each indented as a list item.
    if (!first) out += '\n';
    first = false;
    out += "  - ";
    out += path;
  }
  return out;
}

void append_shown_change(std::string& out, const zelvo_core::core::diff_parser::FileChange& change,
                         base::ShownNames& names) {
  const auto shown = change_shown(change, names);
  zelvo_core::core::agent_loader::append_change_text(out, shown ? *shown : change);
}

std::string shown_diff_text(const std::vector<zelvo_core::core::diff_parser::FileChange>& changes,
                            base::ShownNames& names) {
  std::string out;
  for (const zelvo_core::core::diff_parser::FileChange& change : changes) {
    if (!out.empty()) out += "\n\n";
    append_shown_change(out, change, names);
  }
  return out;
}

std::string shown_tool_scope(const std::vector<std::string>& diff_files, base::ShownNames& names) {
  std::vector<std::string> shown;
  shown.reserve(diff_files.size());
  for (const std::string& path : diff_files) shown.push_back(names(path));
  // Mapping each listed path through `names` before asking for the note lets the note also cover a
  // quoted name in this list, not only one in the changes.
  return build_tool_scope_constraint(shown) + names.note();
}

}  // namespace zelvo::skill
