// The text form of a job that a fork of the host reads: the same job as its
// JSON file, written beside it as "<name>.txt", in plain text with real
// line breaks. The host's reader cuts every line after 2,000 characters,
// gives at most 2,000 lines a call and refuses a result that is too large,
// so a job in JSON, whose prompts each sit on one line, is seen only in
// part. The text form, with <T> its token:
//
//   This job has <N> lines; read all of them in pages of <K> lines ... (padded)
//   A line that begins with ↪ goes on from the line before it ...
//   === ROLE · <T> ===
//   <system prompt>
//   <empty line>
//   === <further sections: the change, the task> · <T> ===
//   ...
//   === WHERE YOUR REPLY GOES · <T> ===
//   Write your reply with the Write tool to this file (nowhere else):
//   <reply path>
//   <empty line>
//   === END OF JOB · <T> ===
//
// Line 1 tells how many lines the file has in all (LF-separated; no line
// break after the last line), so that a fork knows when it has read
// everything, and the page size in which the reader takes every page of
// it (JobTextMeter). Line 1 has a fixed width, so that a job streamed to its
// file can have it filled in at the end.
//
// The sections carry outside text: file names, diff lines, a reviewer's
// issue and code, intent criteria. None of it can pass for the job's own
// lines. Every text form has a token of its own, fresh from the system's
// random generator when it is made, which line 1 names and every heading
// and the end line carry: text written before the job was made cannot
// know it, so a line that reads like a heading or an end line
// ("=== END OF JOB ===") but lacks it is text. A section's text is written carried (append_carried): its
// controls and Unicode line separators escaped as on standard output, and
// a JOB_TEXT_MARK that would begin one of its lines written "\u21aa", so
// that only our continued pieces begin with the mark. A name that sits
// inside one of our lines ("File: <path> (modified)", the list of changed
// files) is written base::shown_name by the caller, with
// base::QUOTED_NAME_NOTE once in the text form when a name is quoted.
// Outside text that stands on lines of its own among a task's labels (a
// reviewer's issue and suggestion, the declared criteria) has every line
// begin with base::OUTSIDE_TEXT_MARK (base/marked_text.h) where the prompt
// is made, so that no label of the task can be forged below it; carrying
// keeps the mark.
//
// No line is longer than JOB_TEXT_LINE_LIMIT characters (code points; even
// a reader that counted UTF-16 units would find each within its 2,000). A
// longer line, ours or the repository's, goes on over further lines, each
// of which begins with JOB_TEXT_MARK, so that the pieces joined without
// their marks give the line back; a numbered diff line keeps its number on
// its first piece.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/shown_name.h"
#include "base/value.h"

namespace zelvo::skill {

// The most characters of a line of a text form.
inline constexpr std::size_t JOB_TEXT_LINE_LIMIT = 1000;
// What begins a line that goes on from the line before it: U+21AA, no
// letter or digit, and never the start of a numbered diff line.
inline constexpr std::string_view JOB_TEXT_MARK = base::CONTINUED_LINE_MARK;

// The host reader's bounds on one call: the lines it shows, and the bytes
// of a page that it surely accepts, each line shown with a prefix (its
// number and a tab) and its line break.
inline constexpr std::size_t READER_PAGE_LINES = 2000;
inline constexpr std::uint64_t READER_PAGE_BYTES = 40000;
inline constexpr std::uint64_t READER_LINE_PREFIX = 7;

// The name of the end line's heading.
inline constexpr std::string_view JOB_TEXT_END = "END OF JOB";
// The characters of a text form's token: lower-case hexadecimal digits.
inline constexpr std::size_t JOB_TEXT_TOKEN_SIZE = 8;

// A fresh token for one text form, from the system's random generator.
// Every text form gets its own: a fork that has read one job's token must
// not be able to write lines into a later job that carry that job's.
std::string new_job_text_token();

// "kai.json" -> "kai.txt" (any path ending in ".json").
std::string job_text_path(std::string_view json_path);

// Line 1 of a text form with the token `token`, of `lines` lines in all,
// to be read in pages of `page_lines` lines, line break included; always
// of the same length.
std::string job_text_first_line(std::string_view token, std::uint64_t lines, std::uint64_t page_lines);
// Line 1 of any text form, as `words` says it with the number of lines and
// the page size (each as decimal digits), padded with spaces to the width
// it has with the largest numbers, line break included.
using FirstLineWords = std::function<std::string(std::string_view count, std::string_view page)>;
std::string fixed_width_first_line(const FirstLineWords& words, std::uint64_t lines, std::uint64_t page_lines);
// Line 1 and line 2, which tells what JOB_TEXT_MARK means; line 1 as
// job_text_first_line(token, 0, 0), to be filled in.
std::string job_text_opening(std::string_view token);

// The heading line of a section: "=== <heading> · <token> ===".
std::string job_text_heading(std::string_view token, std::string_view heading);
// The last line, "=== END OF JOB · <token> ===", without a line break.
std::string job_text_end_line(std::string_view token);
// A section's text as the text form shows it: carried (append_carried),
// then its long lines continued (append_continued).
std::string job_text_body(std::string_view text);
void append_job_text_body(std::string& out, std::string_view text);
// One section: its heading line, its text as job_text_body() shows it,
// and an empty line after it.
std::string job_text_section(std::string_view token, std::string_view heading, std::string_view text);
// What ends every text form: the section that tells where the reply goes,
// and the end line. A path that is not plain (base::is_plain_name: it
// holds a line break, a tab or another character that on_one_line
// escapes, or begins with JOB_TEXT_MARK or a double quote, say) is shown
// as a JSON string (base::json_quoted_name), with a sentence that says so,
// so that no line of it can be taken for another line.
std::string job_text_ending(std::string_view token, std::string_view reply_path);

// Whether a CR right before a line feed stays, a CR LF line end (the
// lines of a file), or is written "\r" as any other CR (lines that
// standard output has shown so).
enum class CrLf { kKept, kEscaped };

// Appends `text`, outside text that begins at the start of a line, as the
// sections carry it: every line of it written base::on_one_line (the line
// feeds between them kept, and by default a CR right before one of them, a
// CR LF line end), and JOB_TEXT_MARK at the start of a line written
// "\u21aa". Text without any of these is appended as it is.
void append_carried(std::string& out, std::string_view text, CrLf crlf = CrLf::kKept);

// Appends `text`, which begins at the start of a line, to `out` with every
// line longer than JOB_TEXT_LINE_LIMIT characters continued on further
// lines that begin with JOB_TEXT_MARK; a piece ends after its last space
// when that lies in its second half, else at the limit, never inside a
// UTF-8 sequence. Text without such a line is appended as it is.
void append_continued(std::string& out, std::string_view text);
std::string wrap_long_lines(std::string_view text);

// A text form's lines counted as it is written, and the page size for
// line 1: the largest K, at most READER_PAGE_LINES, for which every page
// of K lines from line 1 on (1..K, K+1..2K, ..., the last one perhaps
// shorter) takes at most READER_PAGE_BYTES as the reader shows it. Every
// candidate K is checked at each of its page ends as the lines come, in
// constant memory, but for the K for which even K of the widest line so
// far fit a page: those are checked from the page on that holds a wider
// line. All the candidates together cost a few steps a line, and mostly
// none.
// A copy goes on from where the original was (for text forms that share
// their start).
class JobTextMeter {
 public:
  JobTextMeter();
  // Takes the next piece of the text form.
  void add(std::string_view text);
  // The number of lines so far, the line in progress counted as the last.
  std::uint64_t lines() const { return complete_ + 1; }
  // The page size if the text form ended here.
  std::uint64_t page_lines() const;

 private:
  // Above READER_PAGE_LINES, and a power of two, so that a place in the
  // ring is a mask of the line's number (a few steps a line fewer).
  static constexpr std::size_t kRing = 2048;
  static_assert(kRing > READER_PAGE_LINES && (kRing & (kRing - 1)) == 0);
  void end_line();

  std::uint64_t complete_ = 0;  // lines ended by a line break
  std::uint64_t open_ = 0;      // bytes of the line in progress
  std::uint64_t widest_ = 0;    // the most bytes shown of a line ended
  // The candidates 1..unchecked_ fit every page however its lines fall:
  // K of the widest line take no more than a page.
  std::uint64_t unchecked_ = READER_PAGE_LINES;
  // sums_[j % kRing]: bytes shown of lines 1..j, for the last kRing j.
  std::array<std::uint64_t, kRing> sums_{};
  // The candidates checked and still standing, each due at its next page
  // end: the candidates due at line j form a list from first_[j % kRing]
  // on through next_ (0 ends a list).
  std::array<std::uint16_t, kRing> first_{};
  std::array<std::uint16_t, kRing> next_{};
  std::array<bool, kRing> standing_{};
};

struct JobTextSection {
  std::string heading;
  std::string text;
};

// A whole text form with the token `token`: line 1, the mark's line, the
// sections (as job_text_section() writes them), the reply section and the
// end line.
std::string job_text(std::string_view token, const std::vector<JobTextSection>& sections,
                     std::string_view reply_path);

// Writes a job whose text is whole in memory: `job` in the jobs-directory
// JSON form at `json_path` and its text form, with a fresh token, beside
// it. Both are written in full before either takes its name
// (base::AtomicFile), so that a failed write leaves neither new.
void write_job_files(const std::string& json_path, const base::Value& job,
                     const std::vector<JobTextSection>& sections, std::string_view reply_path);
// The same for the job `json_name` in the open directory `dir`.
void write_job_files(const base::Directory& dir, const std::string& json_name, const base::Value& job,
                     const std::vector<JobTextSection>& sections, std::string_view reply_path);

}  // namespace zelvo::skill
