// The listing file: the message of every line that a phase whose output
// grows with the review (classify-and-build-vex-jobs,
// apply-verdicts-and-finalize, consolidate, also as the last step of
// `run`) prints on standard output (the lines per reply, the
// findings listing, the drift block, every line of standard output the
// host reacts to), also written as a text form in the jobs directory. The
// lines the phase writes on standard error are not in it.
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
//   <the message of every line of standard output, in order>
//   === END OF LISTING · <T> ===
//
// What the host reads costs its context, so each line holds the message
// alone, without the channel prefix that standard output shows before it
// ("💻 [cli] INFO (findings_listing.cc:render_findings:292) "): a glyph,
// a level and a place in our sources tell the host nothing, and every
// line it reacts to is known by how its message begins, which then begins
// a line of the file. (No line on standard output says anything by its
// level alone, so no level is kept either.) A message of several lines
// gives as many lines, an empty one included. Each is carried and
// continued as a section's text is (job_text_body): the controls escaped
// as standard output shows them, a CR before a line feed included; the
// line separators U+2028 and U+2029 and a JOB_TEXT_MARK that would begin
// a line escaped too, so that the reader splits no line and only our
// continued pieces begin with the mark; and a line longer than the reader
// takes goes on over lines that begin with JOB_TEXT_MARK, which joined
// give the line back, the marks of outside text (base/marked_text.h)
// included.
//
// The last line the phase prints, after the file is in place, names it;
// that line alone is not in the file. Only a run that ends well writes the
// file, always; each such run replaces it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "logging/log.h"
#include "skill/job_text.h"
#include "skill/jobs_dir.h"

namespace zelvo::skill {

// Gathers the message of every line written through the logging engine
// (the only way the phases write on standard output) while it lives, and
// writes them as the listing file. The messages go to the file (under no
// name until write()) as they come, in large pieces, so that a listing of
// any size costs little memory and time.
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
  // Memory that runs out while the file is made (a line taken, the file
  // written) throws OSError ENOMEM naming it: only then.
  void take(std::string_view message);
  [[noreturn]] void ran_out() const;
  // Writes the lines held so far to the file, opened at the first call.
  void write_held();
  void stop();
  // Line 1 for the text written so far, of one width whatever its
  // numbers, line break included.
  std::string first_line() const;

  const JobsDirHold& hold_;
  std::string token_;
  JobTextMeter meter_;      // every byte written, for line 1
  std::string held_;        // lines carried, not yet written
  bool held_long_ = false;  // whether a line held may be too long for the reader
  std::string piece_;       // the held lines continued, reused
  std::optional<base::AtomicFile> file_;
  bool gathering_ = true;
  logging::ZelvoLogger::MessageHook earlier_hook_;
};

}  // namespace zelvo::skill
