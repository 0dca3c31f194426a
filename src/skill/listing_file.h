// The listing file: everything a phase that ends a review prints on
// standard output (the findings listing, the drift block, every line the
// host reacts to), also written as a text form in the jobs directory.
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

#include "base/directory.h"

namespace zelvo::skill {

// The listing file's name in the jobs directory.
inline constexpr const char* LISTING_FILE = "listing.txt";
// The name of the heading over the output, and of the end line's.
inline constexpr std::string_view LISTING_HEADING = "OUTPUT";
inline constexpr std::string_view LISTING_END = "END OF LISTING";

// The listing file's text, with the token `token`, of `output`: the lines
// printed on standard output, each ended by a line feed (a last line
// without one counts all the same).
std::string listing_text(std::string_view token, std::string_view output);

// Gathers every line written on standard output through the logging
// engine (the only way the phases write there) while it lives, as
// standard output shows it, and writes them as the listing file.
class ListingFile {
 public:
  // Starts gathering for the listing file of `jobs_dir`. Nothing changes
  // there before write(): a run that fails leaves the directory as it was,
  // an earlier run's listing file included (the host reads it only after a
  // run that ended well, which always writes it). The caller holds the
  // jobs directory's lock as a writer.
  explicit ListingFile(std::string jobs_dir);
  // Stops gathering (the output goes on as before).
  ~ListingFile();
  ListingFile(const ListingFile&) = delete;
  ListingFile& operator=(const ListingFile&) = delete;

  // Stops gathering, writes standard output out (a command whose output
  // failed writes no listing), writes the listing file whole, with a fresh
  // token, in place of any other, then prints the line that names it.
  void write();

  // What has been gathered so far.
  const std::string& output() const { return output_; }

 private:
  void stop();

  std::string jobs_dir_;
  std::string output_;
  bool gathering_ = true;
  std::function<void(const std::string&)> earlier_hook_;
};

}  // namespace zelvo::skill
