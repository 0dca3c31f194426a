// The listing file: everything that a phase whose output grows with the
// review (classify-and-build-vex-jobs, apply-verdicts-and-finalize,
// consolidate) prints on standard output (the lines per reply, the
// findings listing, the drift block, every line the host reacts to), also
// written as a text form in the jobs directory.
//
// The host runs each phase with a tool that keeps at most 30,000
// characters of its output and cuts the middle of a longer one, and the
// listing of a review grows with its findings: a listing of a few dozen
// findings reaches the host in part. The listing file holds every line
// whole, made as the forks' text forms are (skill/job_text.h), so that the
// host reads it with its reader page by page:
//
//   This listing has <N> lines; read all of them in pages of <K> lines ... (padded)
//   A line that begins with ↪ goes on from the line before it ...
//   === OUTPUT · <T> ===
//   <every line of standard output, in order, as it was printed>
//   === END OF LISTING · <T> ===
//
// Each line of the output is carried and continued as a section's text is
// (job_text_body): a line longer than the reader takes goes on over lines
// that begin with JOB_TEXT_MARK, and joined they give the printed line
// back, the marks of outside text (base/marked_text.h) and the escapes of
// standard output included. No line of the output is empty: each begins
// with its channel's head.
//
// The last line the phase prints, after the file is in place, names it;
// that line alone is not in the file. Only a run that ends well writes the
// file, always; each such run replaces it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/atomic_file.h"
#include "skill/job_text.h"
#include "skill/jobs_dir.h"

namespace zelvo::skill {

// The listing file's name in the jobs directory.
inline constexpr const char* LISTING_FILE = "listing.txt";
// The name of the heading over the output, and of the end line's.
inline constexpr std::string_view LISTING_HEADING = "OUTPUT";
inline constexpr std::string_view LISTING_END = "END OF LISTING";

// The listing file's text made piece by piece, each piece appended to a
// text that the caller writes out as it goes: the opening (line 1, of one
// width whatever its numbers, the mark's line and the heading), the lines
// of the output in as many pieces as come (each piece whole lines, each
// ended by a line feed), then the end line. Every piece is counted, so
// that line 1 can be filled in at the end (first_line()).
class ListingText {
 public:
  explicit ListingText(std::string token) : token_(std::move(token)) {}

  void append_opening(std::string& out);
  void append_lines(std::string& out, std::string_view lines);
  void append_end(std::string& out);
  // Line 1 for the text so far, of the width the opening gave it, line
  // break included.
  std::string first_line() const;

 private:
  void count(const std::string& out, std::size_t from) { meter_.add(std::string_view(out).substr(from)); }

  std::string token_;
  JobTextMeter meter_;
};

// The whole listing file's text, with the token `token`, of `output`: the
// lines printed on standard output, each ended by a line feed.
std::string listing_text(std::string_view token, std::string_view output);

// Gathers every line written on standard output through the logging
// engine (the only way the phases write there) while it lives, as
// standard output shows it, and writes them as the listing file. The lines
// go to the file (under no name until write()) as they come, a piece at a
// time, so that a listing of any size costs little memory.
class ListingFile {
 public:
  // Starts gathering for the listing file of the jobs directory that
  // `hold` holds, as a writer, with a fresh token; the file is written
  // through that directory, never through its path. Nothing changes there
  // before write(): a run that fails leaves the directory as it was, an
  // earlier run's listing file included (the host reads it only after a
  // run that ended well, which always writes it).
  explicit ListingFile(const JobsDirHold& hold);
  // Stops gathering (the output goes on as before); what was not written
  // is dropped.
  ~ListingFile();
  ListingFile(const ListingFile&) = delete;
  ListingFile& operator=(const ListingFile&) = delete;

  // Stops gathering, writes standard output out (a command whose output
  // failed writes no listing), puts the listing file whole in place of any
  // other, then prints the line that names it and says true. When the
  // directory held was moved away meanwhile, the file went with it: then
  // it names none, writes the moved line on standard error and says false
  // (the phase fails).
  [[nodiscard]] bool write();

 private:
  void take(const std::string& message);
  // Writes the lines held so far to the file, opened at the first call.
  void write_held();
  void stop();

  const JobsDirHold& hold_;
  ListingText text_;
  std::string held_;   // lines not yet written
  std::string piece_;  // their text form, reused
  std::optional<base::AtomicFile> file_;
  bool gathering_ = true;
  std::function<void(const std::string&)> earlier_hook_;
};

}  // namespace zelvo::skill
