// The reviewers' text: the review text of the changes, written into every
// reviewer job's JSON file and text form as the changes come, and the
// tool-scope block of their task.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/directory.h"
#include "base/shown_name.h"
#include "core/diff_parser.h"
#include "skill/job_text.h"

namespace zelvo::skill {

// A job's two files, its JSON and its text form: their paths, each one's
// text before the review text, the text form's token and its role section.
struct JobFile {
  std::string path;
  std::string name;  // in the jobs directory: the path's last part
  std::string head;
  std::string text_name;
  std::string token;
  std::string text_head;
  std::string text_role;
};

// The review text of the changes worth reviewing, the "diff_text" of every
// job, put together one change at a time as the changes come and written
// into every job's files while they are still unnamed: in its JSON form
// into the JSON file, carried and continued into the text form (job_text.h),
// its names in both as base::ShownNames shows them. Neither the text nor
// its escaped form is ever held whole. An error while writing is held
// until the job files are due. It counts what it is given; the kept
// changes themselves are kept only when asked to (for the drift job).
class ReviewText {
 public:
  // The job files are written through `dir`, the jobs directory held.
  ReviewText(const std::vector<std::string>& patterns, bool keep_changes, const std::vector<JobFile>& jobs,
             const base::Directory& dir)
      : patterns_(patterns), keep_changes_(keep_changes), jobs_(jobs), dir_(dir) {
    // Every job's text form begins with a head that differs from the
    // others' only in its token, of one length in all, and the review text
    // follows it in each: one meter measures them all.
    if (!jobs_.empty()) meter_.add(jobs_.front().text_head);
  }

  void add(zelvo_core::core::diff_parser::FileChange&& change);

  std::size_t parsed() const { return parsed_; }
  std::size_t excluded() const { return excluded_; }
  std::size_t kept() const { return kept_; }
  // The names the jobs show: those of the kept changes so far, and then
  // the list of changed files (shown_tool_scope).
  base::ShownNames& names() { return names_; }
  // The kept changes, when asked to keep them.
  const std::vector<zelvo_core::core::diff_parser::FileChange>& kept_changes() const { return kept_changes_; }

  // Ends job `i`'s JSON file with `tail` and its text form with
  // `text_tail` (its long lines continued), fills in the text form's line 1
  // and puts both in place, or throws the error met while writing the job
  // files. Only once a change was kept.
  void finish_job(std::size_t i, std::string_view tail, std::string_view text_tail);

 private:
  const std::vector<std::string>& patterns_;
  bool keep_changes_;
  const std::vector<JobFile>& jobs_;
  const base::Directory& dir_;
  std::size_t parsed_ = 0;
  std::size_t excluded_ = 0;
  std::size_t kept_ = 0;
  base::ShownNames names_;
  std::vector<zelvo_core::core::diff_parser::FileChange> kept_changes_;
  std::deque<base::AtomicFile> files_;
  std::deque<base::AtomicFile> texts_;
  JobTextMeter meter_;  // of the text forms' shared head and review text
  std::exception_ptr error_;
  std::string text_;
  std::string wrapped_;  // text_ as the text forms have it
  std::string escaped_;
};

// The tool-scope block of every review job's user prompt, listing
// `diff_files` in the given order.
std::string build_tool_scope_constraint(const std::vector<std::string>& diff_files);

// Appends the review text of one change as every job shows it: as
// agent_loader::append_change_text writes it, with its paths shown by
// `names` (base::shown_name), so that a name cannot break its "File:" line,
// end early in it or show like another name.
void append_shown_change(std::string& out, const zelvo_core::core::diff_parser::FileChange& change,
                         base::ShownNames& names);
// agent_loader::build_diff_text in that form.
std::string shown_diff_text(const std::vector<zelvo_core::core::diff_parser::FileChange>& changes,
                            base::ShownNames& names);
// The tool-scope block as the reviewers' jobs show it: its list of changed
// files shown by `names`, and after it names.note(): the note on quoted
// names when any name of the job (the list's or the change's) is quoted.
std::string shown_tool_scope(const std::vector<std::string>& diff_files, base::ShownNames& names);

}  // namespace zelvo::skill
