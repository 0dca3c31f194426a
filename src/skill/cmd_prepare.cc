// The `prepare` subcommand: the working tree's diff against a base revision
// turned into the jobs directory that the host's agent forks work from.
#include "skill/cmd_prepare.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

#include "base/atomic_file.h"
#include "base/controls.h"
#include "base/tempfile.h"
#include "base/diff_text.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/fnmatch.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/shown_name.h"
#include "base/text.h"
#include "base/value.h"
#include "core/agent_loader.h"
#include "core/channel_setup.h"
#include "core/diff_parser.h"
#include "skill/commands.h"
#include "cli/console.h"
#include "skill/desk_review.h"
#include "skill/drift.h"
#include "skill/job_text.h"
#include "skill/jobs_dir.h"

namespace zelvo::skill {
namespace {

using base::starts_with;

// --- paths in diff headers --------------------------------------------------------

// The key of one diff section (its text from the "diff --git" line on), or
// nothing when the header is malformed. See build_diff_by_file.
std::optional<std::string> section_key(std::string_view section) {
  base::LineCursor cursor(section);
  std::string_view header;
  if (!cursor.next(header)) return std::nullopt;
  if (base::py_split_whitespace(header).size() < 4) return std::nullopt;

  std::optional<std::string> plus, rename_to, copy_to;
  std::string_view line;
  while (cursor.next(line)) {
    if (starts_with(line, "@@")) break;  // the hunks begin: no header lines beyond
    if (!plus && starts_with(line, "+++ ")) {
      plus = base::file_line_path(line.substr(4), "b/");
    } else if (!rename_to && starts_with(line, "rename to ")) {
      rename_to = base::unquote_git_path(line.substr(10));
    } else if (!copy_to && starts_with(line, "copy to ")) {
      copy_to = base::unquote_git_path(line.substr(8));
    }
  }
  if (plus) return plus;
  if (rename_to) return rename_to;
  if (copy_to) return copy_to;
  std::string_view rest = header.substr(std::string_view("diff --git").size());
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return base::diff_header_paths(rest).new_path;
}

// Cuts a diff into its sections while its text grows. Each call of
// advance() takes the complete lines added since the last call (a line is
// complete once its LF has come)
// and hands every finished section with a key to `on_section`; the final
// call takes the rest and finishes the last section.
class SectionSplitter {
 public:
  using OnSection = std::function<void(std::string key, std::string_view section)>;
  explicit SectionSplitter(OnSection on_section) : on_section_(std::move(on_section)) {}

  // `text` is the whole text so far: the text of the earlier calls, grown.
  void advance(std::string_view text, bool final) {
    base::LineCursor cursor(text, pos_);
    std::string_view line;
    std::size_t start = pos_;
    while (cursor.next(line)) {
      const std::size_t after = cursor.pos();
      if (!final && after == text.size() && text.back() != '\n') break;  // its end is not known yet
      pos_ = after;
      if (starts_with(line, "diff --git")) {
        close(text, start);
        section_start_ = start;
      }
      start = after;
    }
    if (final) close(text, text.size());
  }

  // Where the text still needed for the next calls begins.
  std::size_t needed_from() const { return section_start_ ? *section_start_ : pos_; }
  // The key of the section that the text after the last complete line
  // belongs to: nothing when no section is open, or when that text begins
  // (or may begin) a header line of its own. `text` ends where the caller
  // wants to know it (at a fault of the output, say).
  std::optional<std::string> open_key(std::string_view text) const {
    if (!section_start_ || text.size() < pos_) return std::nullopt;
    const std::string_view rest = text.substr(pos_);
    const std::string_view header = "diff --git";
    if (!rest.empty() && (rest.starts_with(header) || header.starts_with(rest))) return std::nullopt;
    return section_key(text.substr(*section_start_, pos_ - *section_start_));
  }
  // The caller dropped the first `n` characters of the text.
  void rebase(std::size_t n) {
    pos_ -= n;
    if (section_start_) *section_start_ -= n;
  }

 private:
  void close(std::string_view text, std::size_t end) {
    if (!section_start_) return;
    const std::string_view section = text.substr(*section_start_, end - *section_start_);
    section_start_.reset();
    std::optional<std::string> key = section_key(section);
    if (key && !key->empty()) on_section_(std::move(*key), section);
  }

  OnSection on_section_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> section_start_;
};

// --- files ------------------------------------------------------------------------

// The JSON text of one string, as the jobs-directory writer gives it.
std::string json_string(std::string_view s) {
  std::string out;
  base::append_json_string(out, s);
  return out;
}

// The JSON objects of the jobs directory: "{}" when empty, else one
// "key": value entry a line, indented by two.
std::string_view object_opening(bool first_entry) { return first_entry ? "{\n  " : ",\n  "; }
std::string_view object_closing(bool empty) { return empty ? "{}" : "\n}"; }

// Appends `chunk` to `out` with every CR LF turned into LF; a lone CR is
// text and stays. A chunk may end in a CR whose LF may come with the next
// chunk: that CR is held back in `pending_cr` until the next chunk (or the
// end of the output) tells.
void append_normalized(std::string& out, std::string_view chunk, bool& pending_cr) {
  if (chunk.empty()) return;
  if (pending_cr) {
    pending_cr = false;
    if (chunk.front() != '\n') out += '\r';
  }
  while (!chunk.empty()) {
    const std::size_t cr = chunk.find('\r');
    if (cr == std::string_view::npos) {
      out.append(chunk);
      return;
    }
    out.append(chunk.substr(0, cr));
    if (cr + 1 == chunk.size()) {
      pending_cr = true;
      return;
    }
    if (chunk[cr + 1] != '\n') out += '\r';
    chunk.remove_prefix(cr + 1);
  }
}

// Where output that is not UTF-8 goes wrong: Python's message for the
// first bad sequence of `data`, which begins at byte `offset` of git's raw
// output (positions count the bytes git wrote, before line ends are turned
// into LF), and why it is bad; and where in `data` that sequence begins.
// A sequence cut short by the end of `data` is "unexpected end of data".
struct DecodeFault {
  std::string text;
  std::size_t at;
};

DecodeFault decode_fault(std::string_view data, std::size_t offset) {
  const auto message = [&](std::size_t start, std::size_t end, const char* reason) -> DecodeFault {
    char buf[128];
    if (end == start + 1) {
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                    static_cast<unsigned>(static_cast<unsigned char>(data[start])), offset + start, reason);
    } else {
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", offset + start,
                    offset + end - 1, reason);
    }
    return {buf, start};
  };
  std::size_t i = 0;
  while (i < data.size()) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return message(i, i + 1, "invalid start byte");
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= data.size()) return message(i, data.size(), "unexpected end of data");
      const auto c = static_cast<unsigned char>(data[i + k]);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
      if (!ok) return message(i, i + k, "invalid continuation byte");
    }
    i += need + 1;
  }
  return {"'utf-8' codec can't decode the output of git diff", 0};
}

// The length of the longest start of `s` that does not end inside a UTF-8
// sequence whose remaining bytes may still come.
std::size_t complete_prefix(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (b < 0x80) return s.size();        // ASCII: nothing is open
    if (b < 0xC0) continue;               // a continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return need > back ? s.size() - back : s.size();
  }
  return s.size();
}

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

  void add(std::string key, std::string_view section) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.push_back(Entry{std::move(key), 0, 0});
    else replaced_ = true;
    if (error_) return;
    try {
      if (!file_) file_.emplace(dir_, name_);
      Entry& entry = entries_[it->second];
      piece_.assign(object_opening(file_->size() == 0));
      base::append_json_string(piece_, entry.key);
      piece_ += ": ";
      const std::size_t value_at = piece_.size();
      base::append_json_string(piece_, section);
      entry.offset = file_->size() + value_at;
      entry.length = piece_.size() - value_at;
      file_->write(piece_);
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  // Throws when the file has grown past what the later phases read of it.
  void check_size() const {
    if (file_ && file_->size() > MAX_JOBS_FILE_BYTES) base::throw_file_too_large(path_, MAX_JOBS_FILE_BYTES);
  }

  // The paths, in the file's order.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.key);
    return out;
  }

  // Makes the file, or throws the error met while writing it.
  void write() {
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

// A job's two files, its JSON and its text form: the JSON's path, their
// names in the jobs directory, each one's text before the review text, the
// text form's token and its role section.
struct JobFile {
  std::string path;
  std::string name;  // in the jobs directory: the path's last part
  std::string head;
  std::string text_name;
  std::string token;
  std::string text_head;
  std::string text_role;
};

// The change as the text forms show it, its paths written base::shown_name;
// nothing when both are plain, and the change shows as it is.
std::optional<zelvo_core::core::diff_parser::FileChange> change_shown(
    const zelvo_core::core::diff_parser::FileChange& change) {
  if (base::is_plain_name(change.file_path) && base::is_plain_name(change.old_path)) return std::nullopt;
  zelvo_core::core::diff_parser::FileChange shown = change;
  shown.file_path = base::shown_name(change.file_path);
  shown.old_path = base::shown_name(change.old_path);
  return shown;
}

// The review text of the changes worth reviewing, the "diff_text" of every
// job, put together one change at a time as the changes come and written
// into every job's files while they are still unnamed: in its JSON form
// into the JSON file, as it is into the text form. Neither the text nor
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

  void add(zelvo_core::core::diff_parser::FileChange&& change) {
    namespace diff_parser = zelvo_core::core::diff_parser;
    ++parsed_;
    if (diff_parser::is_excluded(change, {})) {
      ++excluded_;
      return;
    }
    if (!patterns_.empty() && std::none_of(patterns_.begin(), patterns_.end(), [&](const std::string& pattern) {
          return base::fnmatch(change.file_path, pattern);
        }))
      return;
    if (!error_ && !jobs_.empty()) {
      try {
        if (files_.empty()) {
          for (const JobFile& job : jobs_) {
            files_.emplace_back(dir_, job.name).write(job.head);
            texts_.emplace_back(dir_, job.text_name).write(job.text_head);
          }
        }
        text_.clear();
        if (kept_ > 0) text_ += "\n\n";
        const std::size_t change_at = text_.size();
        zelvo_core::core::agent_loader::append_change_text(text_, change);
        wrapped_.clear();
        if (const auto shown = change_shown(change)) {
          quoted_names_ = true;
          shown_.assign(text_, 0, change_at);
          zelvo_core::core::agent_loader::append_change_text(shown_, *shown);
          append_job_text_body(wrapped_, shown_);
        } else {
          append_job_text_body(wrapped_, text_);  // text_ begins at the start of a line
        }
        meter_.add(wrapped_);
        escaped_.clear();
        base::append_json_string(escaped_, text_);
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

  std::size_t parsed() const { return parsed_; }
  std::size_t excluded() const { return excluded_; }
  std::size_t kept() const { return kept_; }
  // Whether the text forms show a kept change's name quoted.
  bool quoted_names() const { return quoted_names_; }
  // The kept changes, when asked to keep them.
  const std::vector<zelvo_core::core::diff_parser::FileChange>& kept_changes() const { return kept_changes_; }

  // Ends job `i`'s JSON file with `tail` and its text form with
  // `text_tail` (its long lines continued), fills in the text form's line 1
  // and puts both in place, or throws the error met while writing the job
  // files. Only once a change was kept.
  void finish_job(std::size_t i, std::string_view tail, std::string_view text_tail) {
    if (error_) std::rethrow_exception(error_);
    base::AtomicFile& json = files_.at(i);
    base::AtomicFile& text = texts_.at(i);
    json.write(tail);
    text.write(text_tail);
    JobTextMeter meter = meter_;
    meter.add(text_tail);
    text.write_at(0, job_text_first_line(jobs_[i].token, meter.lines(), meter.page_lines()));
    base::commit_together(json, text);
  }

 private:
  const std::vector<std::string>& patterns_;
  bool keep_changes_;
  const std::vector<JobFile>& jobs_;
  const base::Directory& dir_;
  std::size_t parsed_ = 0;
  std::size_t excluded_ = 0;
  std::size_t kept_ = 0;
  bool quoted_names_ = false;
  std::vector<zelvo_core::core::diff_parser::FileChange> kept_changes_;
  std::deque<base::AtomicFile> files_;
  std::deque<base::AtomicFile> texts_;
  JobTextMeter meter_;  // of the text forms' shared head and review text
  std::exception_ptr error_;
  std::string text_;
  std::string shown_;    // text_ with the change's paths on one line, when they need it
  std::string wrapped_;  // text_ as the text forms have it
  std::string escaped_;
};

// With file patterns: git's raw output held back section by section until
// the section's file is known (its header is over), then a section whose
// file a pattern chooses passed on as it comes, and one that no pattern
// chooses passed on only once it has ended and proved UTF-8 text; else
// dropped undecoded. The file is the `file_path` the diff parser gives
// the section, so the choice is the one the review text makes of the
// changes later. Text before the first section passes.
class PatternGate {
 public:
  using Pass = std::function<void(std::string_view raw)>;
  // `drop` hears of each section dropped (its raw bytes).
  PatternGate(std::vector<std::string> patterns, Pass pass, Pass drop)
      : patterns_(std::move(patterns)), pass_(std::move(pass)), drop_(std::move(drop)) {}

  void take(std::string_view chunk) {
    // The line begun in an earlier chunk first, completed from this one.
    if (!partial_.empty()) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        partial_.append(chunk);
        return;
      }
      partial_.append(chunk.substr(0, lf + 1));
      chunk.remove_prefix(lf + 1);
      std::string line = std::move(partial_);
      partial_.clear();
      lines(line);
    }
    const std::size_t last_lf = chunk.rfind('\n');
    if (last_lf == std::string_view::npos) {
      partial_.assign(chunk);
      return;
    }
    lines(chunk.substr(0, last_lf + 1));
    partial_.assign(chunk.substr(last_lf + 1));
  }

  // Once the output has ended.
  void end() {
    if (!partial_.empty()) {
      std::string line = std::move(partial_);
      partial_.clear();
      lines(line);
    }
    close_section();
  }

 private:
  enum class State { kPassing, kHead, kLeftOut };

  // Whole lines (the last one's end may be the output's end).
  void lines(std::string_view text) {
    std::size_t run = 0;  // start of the lines to pass in one piece
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t lf = text.find('\n', at);
      const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
      const std::string_view line = text.substr(at, end - at);
      if (starts_with(line, "diff --git ")) {
        if (state_ == State::kPassing && run < at) pass_(text.substr(run, at - run));
        close_section();
        state_ = State::kHead;
        held_.assign(line);
      } else if (state_ == State::kPassing) {
        // passes with its run
      } else {
        held_.append(line);
        if (state_ == State::kHead && starts_with(line, "@@ ") && decide(/*ended=*/false)) {
          if (state_ == State::kPassing) run = end;
        }
      }
      at = end;
      if (state_ != State::kPassing) run = at;
    }
    if (state_ == State::kPassing && run < text.size()) pass_(text.substr(run));
  }

  // Whether the held head names its file: once a hunk has begun, or when
  // the section has ended. Then passes the head on (chosen) or goes on
  // holding the section (left out).
  bool decide(bool ended) {
    const std::vector<zelvo_core::core::diff_parser::FileChange> head =
        zelvo_core::core::diff_parser::parse_diff(normalize_line_ends(held_));
    if (!ended && (head.empty() || head.front().hunks.empty())) return false;
    const std::string file = head.empty() ? std::string() : head.front().file_path;
    if (std::any_of(patterns_.begin(), patterns_.end(),
                    [&](const std::string& pattern) { return base::fnmatch(file, pattern); })) {
      pass_(held_);
      held_.clear();
      state_ = State::kPassing;
    } else {
      state_ = State::kLeftOut;
    }
    return true;
  }

  void close_section() {
    if (state_ == State::kHead) decide(/*ended=*/true);
    if (state_ == State::kLeftOut) {
      if (base::is_valid_utf8(held_)) pass_(held_);
      else drop_(held_);
    }
    held_.clear();
    state_ = State::kPassing;
  }

  std::vector<std::string> patterns_;
  Pass pass_;
  Pass drop_;
  State state_ = State::kPassing;
  std::string held_;     // the section held back
  std::string partial_;  // a line whose end has not come yet
};

// What detail::DiffIntake does (see there).
class Intake {
 public:
  Intake(base::Directory dir, std::string diff_by_file_name, detail::DiffIntake::OnChange on_change,
         std::vector<std::string> patterns)
      : sections_(std::move(dir), std::move(diff_by_file_name)),
        splitter_([this](std::string key, std::string_view section) { sections_.add(std::move(key), section); }),
        parser_(std::move(on_change)) {
    if (!patterns.empty()) {
      gate_.emplace(
          std::move(patterns), [this](std::string_view raw) { take_text(raw); },
          [this](std::string_view raw) {
            // Not text, and no file to review: its bytes count in the
            // positions that later faults name, nothing else.
            ++left_out_;
            if (!decode_error_) {
              checked_ += raw.size();
              seen_text_ = true;
            }
          });
    }
  }

  void take(std::string_view chunk) {
    if (gate_) gate_->take(chunk);
    else take_text(chunk);
  }

  void take_text(std::string_view chunk) {
    if (decode_error_) return;  // the output is lost: nothing after its fault counts
    const std::size_t usable = check_text(chunk);
    const std::size_t old_size = buf_.size();
    append_normalized(buf_, chunk.substr(0, usable), pending_cr_);
    took(old_size);
  }

  // Once git has ended: the rest of the text checked. Throws
  // base::DecodeError when the output is not UTF-8.
  void end_of_output() {
    if (gate_) gate_->end();
    // A sequence still open at the end is cut short.
    std::size_t good = buf_.size();  // where the fault begins in buf_
    if (!decode_error_ && !carry_.empty()) {
      decode_error_ = decode_fault(carry_, checked_).text;
      good -= carry_.size();  // those bytes came last, as they are
    }
    if (!decode_error_) return;
    // The file whose diff holds the fault, so that it can be left out.
    const std::optional<std::string> file = splitter_.open_key(std::string_view(buf_).substr(0, good));
    if (file && !file->empty()) throw base::DecodeError(*decode_error_ + " (in the diff of " + base::quoted(*file) + ")");
    throw base::DecodeError(*decode_error_);
  }
  // Whether the output is empty or only white space.
  bool blank() const { return !seen_text_; }

  // Ends the intake of a diff that is to be reviewed: the last section is
  // cut and the temporary diff file closed, there until the intake ends;
  // its path.
  std::string finish() {
    if (pending_cr_) {  // the output ended in a lone CR
      pending_cr_ = false;
      const std::size_t old_size = buf_.size();
      buf_ += '\r';
      took(old_size);
    }
    splitter_.advance(buf_, true);
    sections_.check_size();  // before any job file is written
    base::TemporaryFile& copy = diff_copy();
    copy.flush();
    std::string path = copy.path();
    buf_ = std::string();
    return path;
  }

  // diff_by_file.json, once finished.
  SectionsFile& sections() { return sections_; }
  const SectionsFile& sections() const { return sections_; }

  // After finish(): whether every change was parsed while the text came;
  // if not, what `on_change` was given is void, and the temporary diff file
  // has to be parsed whole.
  bool parsed() { return parser_.finish().has_value(); }

 private:
  // Checks git's raw output as it comes (before line ends change, so that
  // an error names the position in what git wrote), up to a sequence that
  // the next chunk may still complete; that one is carried over. The bytes
  // of `chunk` before its first fault (all of them when it has none).
  std::size_t check_text(std::string_view chunk) {
    if (chunk.empty()) return 0;
    std::string joined;
    std::string_view data = chunk;
    if (!carry_.empty()) {
      joined = carry_;
      joined.append(chunk);
      data = joined;
    }
    const std::string_view part = data.substr(0, complete_prefix(data));
    if (!base::is_valid_utf8(part)) {
      DecodeFault fault = decode_fault(part, checked_);
      decode_error_ = std::move(fault.text);
      return fault.at > carry_.size() ? fault.at - carry_.size() : 0;
    }
    if (!seen_text_ && !base::is_blank(part)) seen_text_ = true;
    checked_ += part.size();
    carry_.assign(data.substr(part.size()));
    return chunk.size();
  }

  // Passes on the text that buf_ gained past `old_size`.
  void took(std::size_t old_size) {
    if (buf_.size() == old_size) return;
    diff_copy().write(std::string_view(buf_).substr(old_size));
    parser_.take(std::string_view(buf_).substr(old_size));
    splitter_.advance(buf_, false);
    drop_done_text();
  }

  // Lets go of the text that the splitter needs no more, once that is a
  // good part of what is kept.
  void drop_done_text() {
    const std::size_t done = splitter_.needed_from();
    if (done < (std::size_t{1} << 20) || done < buf_.size() / 2) return;
    buf_.erase(0, done);
    splitter_.rebase(done);
  }

  std::string buf_;          // the text still needed, CR LF turned into LF
  std::size_t checked_ = 0;  // bytes of git's raw output checked
  std::string carry_;        // raw bytes of a sequence the next chunk may complete
  bool seen_text_ = false;
  std::optional<std::string> decode_error_;
  bool pending_cr_ = false;  // a CR at the end of the last chunk, not yet in buf_
  // The temporary copy of the raw diff that the core library's parser reads,
  // readable by the owner alone: a new file "<tmp>/zelvo_prepare_XXXXXX.diff",
  // created exclusively, that gives up its name at once and is read through
  // this process's own descriptor, so that no copy of the change stays behind
  // however prepare ends (base::TemporaryFile::drop_name).
  base::TemporaryFile& diff_copy() {
    if (!temp_) {
      temp_.emplace(base::temp_dir(), "zelvo_prepare_", ".diff");
      temp_->drop_name();
    }
    return *temp_;
  }
  std::optional<base::TemporaryFile> temp_;
  SectionsFile sections_;
  SectionSplitter splitter_;
  zelvo_core::core::diff_parser::LfDiffStream parser_;
  std::optional<PatternGate> gate_;  // with file patterns
  std::size_t left_out_ = 0;

 public:
  std::size_t left_out() const { return left_out_; }
};

// --- git ------------------------------------------------------------------------

// Git's message for the report of a failed diff: its first "fatal:" line,
// else its first "error:" line (git may name a symptom, "error: inflate:
// ...", before the failure, "fatal: unable to read <sha>"), each without
// that word, which the report has already; else the signal that ended it;
// else its first line that is not blank (warnings may come before the line
// that says what failed); else its exit status.
std::string first_error_line(const base::ProcessResult& r) {
  std::string_view line;
  std::optional<std::string_view> error;
  std::optional<std::string_view> first;
  base::LineCursor cursor(r.err);
  while (cursor.next(line)) {
    const std::string_view t = base::py_strip(line);
    if (t.starts_with("fatal:")) return std::string(base::py_strip(t.substr(6)));
    if (!error && t.starts_with("error:")) error = base::py_strip(t.substr(6));
    if (!first && !t.empty()) first = t;
  }
  if (error) return std::string(*error);
  if (r.signal != 0) return "git was killed by signal " + std::to_string(r.signal);
  if (first) return std::string(*first);
  return "git exited with status " + std::to_string(r.exit_code);
}

// Whether git failed for want of a repository: "warning: Not a git
// repository. Use --no-index ..." from git diff, "fatal: not a git
// repository ..." from others.
bool outside_repository(const base::ProcessResult& r) {
  std::string_view line;
  base::LineCursor cursor(r.err);
  while (cursor.next(line)) {
    std::string_view t = base::py_strip(line);
    for (const std::string_view word : {"fatal:", "warning:"}) {
      if (t.starts_with(word)) t = base::py_strip(t.substr(word.size()));
    }
    if (base::to_lower_ascii(t).starts_with("not a git repository")) return true;
  }
  return false;
}


const char* const kUserPromptLead =
    "Carefully review the code diff for bugs, security issues, performance problems, and code quality "
    "concerns. ";
const char* const kUserPromptRules =
    "\n\nIMPORTANT: Your ONLY task is to review the diff above and output the three-state JSON envelope "
    "(findings | clean | error) per the contract above. Do NOT emit a bare findings array \u2014 that is the "
    "legacy shape and will be rejected as invalid_response_schema. Do NOT use the Agent tool. Do NOT spawn "
    "other agents. Do NOT make any HTTP request to api.anthropic.com or to any other external API. Produce "
    "your output using only the diff text provided above, then write your JSON envelope to the output file "
    "using the Write tool.\n\n";
const char* const kSystemPromptLead = "The code diff above is what you must review. ";

// The longest path below the jobs directory that a phase or the host's
// forks write or read by its full path: a Vex verdict of the largest
// finding index there can be. (Every other name is shorter:
// consolidated_findings_snapshot.json, maya_output.json, ...)
const std::string kLongestJobsFile =
    std::string("vex_jobs/vex_verdict_") + std::to_string(std::numeric_limits<std::int64_t>::max()) + ".json";

// The line on standard error for a jobs directory whose files' full paths
// (as the host writes them: from the root, a relative directory taken from
// where the command runs) could pass the system's limit on a path; nothing
// when they all fit.
std::optional<std::string> jobs_dir_length_report(const std::string& jobs_dir) {
  std::string full = jobs_dir;
  if (!full.starts_with('/')) {
    if (const std::optional<std::string> cwd = base::current_dir()) full = base::join_path_text(*cwd, jobs_dir);
  }
  // "<dir>/<file>" and the NUL that ends it.
  const std::size_t longest = full.size() + 1 + kLongestJobsFile.size() + 1;
  if (longest <= PATH_MAX) return std::nullopt;
  const std::size_t at_most = PATH_MAX - 2 - kLongestJobsFile.size();
  return "error: jobs directory path too long: " + base::on_one_line(base::quoted(full)) + " is " +
         std::to_string(full.size()) + " bytes; the paths of its files must stay within the system's limit of " +
         std::to_string(PATH_MAX) + " bytes (the NUL included), which leaves the directory at most " +
         std::to_string(at_most) + " bytes\n";
}

std::optional<std::string> given(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

}  // namespace

// --- diff map ---------------------------------------------------------------------

void DiffMap::set(std::string path, std::string section) {
  auto it = index_.find(path);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(section);
    return;
  }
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
  out += object_closing(map.empty());
  return out;
}

std::string build_tool_scope_constraint(const std::vector<std::string>& diff_files) {
  std::string out =
      "Available tools: Read, Grep, Glob (read-only) plus Write for your output file. Focus your review on the "
      "file paths listed below (the files modified in this PR) and anchor every finding to one of them; "
      "findings against paths outside this list are invalid. You may read other repository paths for "
      "read-only verification where guard_rails.md requires it (missing-symbol claims, cross-file impact).";
  if (diff_files.empty()) return out + "\n\nFiles modified in this PR: (none)";
  out += "\n\nFiles modified in this PR:\n";
  bool first = true;
  for (const std::string& path : diff_files) {
    if (!first) out += '\n';
    first = false;
    out += "  - ";
    out += path;
  }
  return out;
}

void append_text_form_change(std::string& out, const zelvo_core::core::diff_parser::FileChange& change) {
  const auto shown = change_shown(change);
  zelvo_core::core::agent_loader::append_change_text(out, shown ? *shown : change);
}

std::string text_form_diff_text(const std::vector<zelvo_core::core::diff_parser::FileChange>& changes) {
  std::string out;
  for (const zelvo_core::core::diff_parser::FileChange& change : changes) {
    if (!out.empty()) out += "\n\n";
    append_text_form_change(out, change);
  }
  return out;
}

std::vector<std::string> text_form_names(std::vector<std::string> paths) {
  for (std::string& path : paths) path = base::shown_name(path);
  return paths;
}

std::string text_form_tool_scope(const std::vector<std::string>& diff_files, bool quoted_in_changes) {
  std::string out = build_tool_scope_constraint(text_form_names(diff_files));
  if (quoted_in_changes || !std::all_of(diff_files.begin(), diff_files.end(), base::is_plain_name)) {
    out += "\n\n";
    out += base::QUOTED_NAME_NOTE;
  }
  return out;
}

std::vector<std::string> git_diff_argv(const std::string& base) {
  return {"git",
          "-c",
          "core.quotePath=false",
          "-c",
          "core.fsmonitor=false",
          "diff",
          "--no-color",
          "--no-ext-diff",
          "--no-textconv",
          "--src-prefix=a/",
          "--dst-prefix=b/",
          "--end-of-options",
          base,
          "--",
          "."};
}

std::string normalize_line_ends(std::string text) {
  std::size_t r = text.find("\r\n");
  if (r == std::string::npos) return text;
  std::size_t w = r;
  for (; r < text.size(); ++r) {
    if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;  // the LF follows
    text[w++] = text[r];
  }
  text.resize(w);
  return text;
}

// --- the command ------------------------------------------------------------------

namespace detail {

std::string git_failure_report(const std::string& base, const base::ProcessResult& git) {
  // Git's own advice there (--no-index) is no option of prepare.
  if (outside_repository(git)) return "error: not a git repository: run it inside the repository to review\n";
  return "error: git diff against " + base::quoted(base) + " failed: " + base::on_one_line(first_error_line(git)) + "\n";
}

zelvo_core::core::ai_client::CompletionResult StubClient::complete(
    const zelvo_core::core::ai_client::CompletionRequest& /*request*/) {
  throw base::RuntimeError("stub \u2014 must not be called in prepare mode");
}

class DiffIntake::Impl : public Intake {
 public:
  using Intake::Intake;
};

DiffIntake::DiffIntake(const std::string& diff_by_file_path, OnChange on_change, std::vector<std::string> patterns)
    : impl_(std::make_unique<Impl>(base::Directory::containing(diff_by_file_path),
                                   diff_by_file_path.substr(diff_by_file_path.rfind('/') + 1), std::move(on_change),
                                   std::move(patterns))) {}
DiffIntake::DiffIntake(const base::Directory& dir, const std::string& diff_by_file_name, OnChange on_change,
                       std::vector<std::string> patterns)
    : impl_(std::make_unique<Impl>(dir.another_handle(dir.path_of(diff_by_file_name)), diff_by_file_name,
                                   std::move(on_change), std::move(patterns))) {}
DiffIntake::~DiffIntake() = default;
void DiffIntake::take(std::string_view chunk) { impl_->take(chunk); }
void DiffIntake::end_of_output() { impl_->end_of_output(); }
bool DiffIntake::blank() const { return impl_->blank(); }
std::string DiffIntake::finish() { return impl_->finish(); }
bool DiffIntake::parsed() { return impl_->parsed(); }
std::vector<std::string> DiffIntake::paths() const { return impl_->sections().keys(); }
void DiffIntake::write_diff_by_file() { impl_->sections().write(); }
std::size_t DiffIntake::left_out() const { return impl_->left_out(); }

int cmd_prepare(const ParsedOptions& args, const PrepareContext& context) {
  namespace diff_parser = zelvo_core::core::diff_parser;
  namespace agent_loader = zelvo_core::core::agent_loader;

  logging::Log& Log = zelvo_core::core::channel_setup::registry();
  setup_local_logging();

  const std::string base = given(args.base).value_or("main");
  const std::string platform = given(args.platform).value_or("github");
  const std::vector<std::string> patterns = args.files.value_or(std::vector<std::string>{});
  // Normalised, as every phase takes it and as the manifest names its files.
  const std::string jobs_dir = base::normalize_path_text(args.jobs_dir.value_or(""));
  // Every reply path lies in it, and the jobs' JSON files hold text only: a
  // path that is no text would be written there as another path.
  if (!base::is_valid_utf8(jobs_dir)) {
    throw base::ValueError("the jobs directory's path is not UTF-8 text: " + base::quoted(jobs_dir));
  }
  if (const std::optional<std::string> report = jobs_dir_length_report(jobs_dir)) {
    cli::write_stderr(*report);
    return 2;
  }
  // This run alone writes the jobs directory, until it ends, and every file
  // of it goes through the directory held, never through its path.
  const JobsDirHold held = hold_jobs_dir(jobs_dir, base::DirLock::Mode::kExclusive, /*make=*/true);
  if (held.busy) return JOBS_DIR_BUSY_EXIT;
  if (!held.dir) base::throw_os_error(ENOENT, jobs_dir);  // removed as soon as it was made
  const base::Directory& jobs_handle = *held.dir;

  diff_parser::bind();
  agent_loader::bind();

  Log.pipeline().info("[zelvo] prepare  diffing against %s ...", base::on_one_line(base));

  // The agents are known before git runs, so that their job files can be
  // written while it does; an error in loading them counts only once there
  // is something to review, as if they were loaded then.
  std::vector<agent_loader::Agent> agents;
  std::exception_ptr agents_error;
  try {
    agents = agent_loader::load_agents_from_dir(context.agents_dir, std::make_shared<StubClient>(), 4096);
    std::erase_if(agents, [](const agent_loader::Agent& a) { return !is_review_agent(a.name); });
  } catch (...) {
    agents_error = std::current_exception();
  }
  // Each job file is the jobs-directory JSON form of {agent_name,
  // system_prompt, diff_text, user_prompt}, the same review text in each;
  // its text form holds the same texts (job_text.h), the change first, as
  // the prompts speak of "the diff above", with a token of its own. Line 1
  // of the text form is filled in once its length is known.
  std::vector<JobFile> jobs;
  for (const agent_loader::Agent& agent : agents) {
    const std::string system_prompt = kSystemPromptLead + agent.definition.system_prompt;
    std::string head = "{\n  \"agent_name\": " + json_string(agent.name) + ",\n  \"system_prompt\": ";
    head += json_string(system_prompt);
    head += ",\n  \"diff_text\": \"";
    const std::string name = agent.name + ".json";
    const std::string path = base::join_path_text(jobs_dir, name);
    std::string token = new_job_text_token();
    std::string text_head = job_text_opening(token) + job_text_heading(token, "CHANGE TO REVIEW");
    std::string text_role = job_text_section(token, "ROLE", system_prompt);
    jobs.push_back(JobFile{path, name, std::move(head), job_text_path(name), std::move(token),
                           std::move(text_head), std::move(text_role)});
  }

  // The diff is taken in while git writes it, and the review text of the
  // job files made from it change by change.
  const bool keep_changes = args.intent_file.has_value();  // for the drift job
  std::optional<ReviewText> review(std::in_place, patterns, keep_changes, jobs, jobs_handle);
  DiffIntake intake(jobs_handle, DIFF_BY_FILE_FILE,
                    [&review](diff_parser::FileChange&& change) { review->add(std::move(change)); }, patterns);
  base::ProcessOptions git_options;
  git_options.cwd = context.repo_root;
  git_options.on_stdout = [&intake](std::string_view chunk) { intake.take(chunk); };
  const base::ProcessResult git = base::run_process(git_diff_argv(base), git_options);
  if (!git.started) base::throw_start_error(git);
  if (git.exit_code != 0) {
    // A failed diff (an unknown revision, no repository) is not "no changes".
    cli::write_stderr(detail::git_failure_report(base, git));
    return 2;
  }
  intake.end_of_output();
  if (intake.blank()) {
    Log.pipeline().info("[zelvo] prepare  no changes relative to %s", base::on_one_line(base));
    return 0;
  }
  cli::flush_output();  // a command whose output failed keeps no temporary diff
  const std::string diff_path = intake.finish();
  if (!intake.parsed()) {
    // The text needs the whole-text parse: the review text is made again.
    review.emplace(patterns, keep_changes, jobs, jobs_handle);
    for (diff_parser::FileChange& change : diff_parser::parse_diff_file(diff_path)) review->add(std::move(change));
  }
  const auto kept_count = static_cast<std::int64_t>(review->kept());
  if (!patterns.empty()) {
    Log.pipeline().info("[zelvo] prepare  %d file(s) matched filters  (%d skipped)", kept_count,
                        static_cast<std::int64_t>(review->parsed() + intake.left_out()) - kept_count);
  } else {
    Log.pipeline().info("[zelvo] prepare  %d file(s) to review  (%d excluded)", kept_count,
                        static_cast<std::int64_t>(review->excluded()));
  }

  if (kept_count == 0) {
    Log.pipeline().info("[zelvo] prepare  nothing to review");
    return 0;
  }

  if (agents_error) std::rethrow_exception(agents_error);

  std::vector<std::string> diff_files = intake.paths();
  std::sort(diff_files.begin(), diff_files.end());  // byte order of UTF-8 is code-point order
  std::string our_prompt = kUserPromptLead;  // the user prompt before the files' list
  our_prompt += agent_loader::detail::REVIEW_INSTRUCTIONS;
  our_prompt += kUserPromptRules;
  const std::string tool_scope = build_tool_scope_constraint(diff_files);
  const std::string user_prompt = our_prompt + tool_scope;
  const std::string tail = "\",\n  \"user_prompt\": " + json_string(user_prompt) + "\n}";
  // The text form's task: the same user prompt, the changed files' names
  // each on its line.
  const std::string text_task = job_text_body(our_prompt + text_form_tool_scope(diff_files, review->quoted_names()));

  // The commit: a directory that was moved away meanwhile is not written
  // on; the earlier run's manifest goes before the first new job takes its
  // name, so that a run stopped at any point of it never leaves new jobs
  // beside the manifest of other ones.
  if (const std::optional<std::string> moved = held.moved_line(/*written=*/false)) {
    cli::write_stderr(*moved);
    return 1;
  }
  jobs_handle.remove(MANIFEST_FILE);
  base::Value manifest_agents = base::Value::array();
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const std::string& name = agents[i].name;
    const std::string output_file = base::join_path_text(jobs_dir, name + "_output.json");
    const std::string& token = jobs[i].token;
    review->finish_job(i, tail,
                       "\n\n" + jobs[i].text_role + job_text_heading(token, "TASK") + text_task + "\n\n" +
                           job_text_ending(token, output_file));
    base::Value entry = base::Value::object();
    entry["agent"] = name;
    entry["job_file"] = jobs[i].path;
    entry["output_file"] = output_file;
    manifest_agents.push_back(std::move(entry));
    Log.pipeline().info("[zelvo] prepare  agent=%s  job=%s  output=%s", name, name + ".json", name + "_output.json");
  }
  intake.write_diff_by_file();
  base::Value manifest = base::Value::object();
  manifest["base"] = base;
  manifest["platform"] = platform;
  manifest["files_reviewed"] = kept_count;
  manifest["agents"] = std::move(manifest_agents);
  base::AtomicFile manifest_file(jobs_handle, MANIFEST_FILE);
  manifest_file.write(base::json_dumps_jobs(manifest));
  manifest_file.commit();

  prepare_drift_job(jobs_handle, review->kept_changes(), args.intent_file, Log);
  if (const std::optional<std::string> moved = held.moved_line(/*written=*/true)) {
    cli::write_stderr(*moved);
    return 1;
  }

  Log.pipeline().info("[zelvo] prepare  done  jobs_dir=%s  agents=%d  files=%d",
                      base::on_one_line(base::normalize_path_text(jobs_dir)),
                      static_cast<std::int64_t>(agents.size()), kept_count);
  return 0;
}

}  // namespace detail

int cmd_prepare(const ParsedOptions& args) {
  return detail::cmd_prepare(args, detail::PrepareContext{repo_root(), module_assets_dir() + "/_zelvo/agents"});
}

}  // namespace zelvo::skill
