// The jobs directory: the names of its files, and one run at a time in it.
//
// Each phase holds the directory locked (base/dir_lock.h) from before it
// reads or writes anything there until it ends. Every phase writes there
// (prepare and classify-and-build-vex-jobs their jobs;
// classify-and-build-vex-jobs, consolidate and apply-verdicts-and-finalize
// the listing file), so each holds it alone. A run that finds the directory
// in use stops at once, before it writes anything, with JOBS_DIR_BUSY_EXIT
// and the line of jobs_dir_busy_line on standard error.
//
// The lock is held on the directory itself, not on its path: a phase
// writes every file through the directory it holds (JobsDirHold::dir), so
// that it never writes a directory it does not hold, even when the one it
// holds is moved away and another is made at its path meanwhile; it then
// says so (JobsDirHold::moved_line). A directory that the run may enter but
// not list cannot be locked: the phase stops, naming it.
//
// Also the bounds of what a phase reads from the jobs directory: a file
// that passes them is refused, named, instead of read until memory runs
// out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/dir_lock.h"
#include "base/directory.h"

namespace zelvo::skill {

// --- The files of a jobs directory, by the phase that writes them -----------
//
// prepare: the agents' job manifest and the diff map.
inline constexpr const char* MANIFEST_FILE = "manifest.json";
inline constexpr const char* DIFF_BY_FILE_FILE = "diff_by_file.json";
// prepare, with an intent file: the drift check's intent and job; the drift
// fork writes its reply to DRIFT_OUTPUT_FILE.
inline constexpr const char* DRIFT_INTENT_FILE = "drift_intent.json";
inline constexpr const char* DRIFT_JOB_FILE = "drift_job.json";
inline constexpr const char* DRIFT_OUTPUT_FILE = "drift_output.json";
// classify-and-build-vex-jobs: the snapshot of the consolidated findings,
// and the Vex jobs directory with its manifest and the job of the finding
// at index <i> of the snapshot, "vex_job_<i>.json"; that job's Vex fork
// writes its verdict to "vex_verdict_<i>.json" beside it.
inline constexpr const char* SNAPSHOT_FILE = "consolidated_findings_snapshot.json";
inline constexpr const char* VEX_JOBS_DIR = "vex_jobs";
inline constexpr const char* VEX_MANIFEST_FILE = "manifest.json";
std::string vex_job_file_name(std::int64_t index);
std::string vex_verdict_file_name(std::int64_t index);
// Whether `name` is one that Phase 3a writes or has written for a Vex job
// in the Vex jobs directory: "vex_job_<i>.json", its text form
// "vex_job_<i>.txt" or "vex_verdict_<i>.json", <i> written as the names
// above write it (so not "vex_verdict_01.json", nor "vex_job_notes.txt").
bool is_vex_file_name(std::string_view name);
// The phases whose output grows with the review: the listing file
// (listing_file.h).
inline constexpr const char* LISTING_FILE = "listing.txt";

// --- One run at a time ----------------------------------------------------------

// The exit code of a phase that found its jobs directory in use.
inline constexpr int JOBS_DIR_BUSY_EXIT = 2;

// The most bytes read from a file that the host's forks write (a reply, a
// verdict, Nova's or the drift check's reply): far above any real one.
inline constexpr std::uint64_t MAX_REPLY_BYTES = std::uint64_t{64} << 20;
// The most JSON values held at once while a reply or a verdict is read
// (outside a reply's findings, and in any one finding): a real one holds a
// few dozen. It bounds what a file of many small values costs in memory
// (each value takes tens of bytes for the few bytes of its text).
inline constexpr std::size_t MAX_REPLY_VALUES = 100000;
// The most bytes of a file that one phase writes and a later one reads
// back (diff_by_file.json, the snapshot, the manifests, the drift intent).
// The phases that write them refuse to write a larger one, so that what
// they write can always be read.
inline constexpr std::uint64_t MAX_JOBS_FILE_BYTES = std::uint64_t{1} << 30;

// "error: another run is using the jobs directory '<dir>': wait for it to
// end" and a line end, the directory as every phase names it (its path
// normalised, base::normalize_path_text), in quoted form.
std::string jobs_dir_busy_line(const std::string& jobs_dir);

// A phase's hold on its jobs directory, as hold_jobs_dir took it.
struct JobsDirHold {
  // The directory's path normalised, as every phase names it and as the
  // manifests name its files.
  std::string path;
  // Another run holds the directory: the phase stops (the line is written).
  bool busy = false;
  // The directory held, which the phase writes its files through; none
  // when busy or when there is no directory at the path (the phase's own
  // checks then report what is missing).
  std::optional<base::Directory> dir;
  // The lock held; none as `dir`.
  std::optional<base::DirLock> lock;

  // Nothing while the directory held still stands at `path`; else the line
  // that says it was moved away and that `path` holds none of this run's
  // files: with `written`, that they went with the directory; without, that
  // the run stops before it writes them.
  std::optional<std::string> moved_line(bool written) const;
};

// Whether a run writes the file `name` in the jobs directory (`in_vex_jobs`
// false) or in its Vex jobs directory: the files of the phases' own naming
// (the manifests, the diff map, the snapshot, the listing file, the drift
// intent, and each job with its text form: a reviewer's, the drift
// check's, a Vex job's), not those that the host's forks write (their
// replies and verdicts) nor any other.
bool written_by_a_run(std::string_view name, bool in_vex_jobs);

// The preamble of every phase: normalises `jobs_dir`, checks that the
// system takes its name (base::require_name_fits), makes it first when
// `make` (a writer that starts the directory; a link that leads nowhere
// standing at its path is then FileExistsError, "[Errno 17] File exists"),
// and locks it for this run alone (an error other than a missing directory
// names it). When another run holds it, writes jobs_dir_busy_line to
// standard error and says busy. Holding it, it first removes what killed
// runs left there (and in its Vex jobs directory) under the temporary
// names of base::AtomicFile of the files that written_by_a_run names, and
// nothing else.
JobsDirHold hold_jobs_dir(const std::string& jobs_dir, bool make = false);

}  // namespace zelvo::skill
