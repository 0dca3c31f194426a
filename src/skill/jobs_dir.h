// One run at a time in a jobs directory: each phase holds the directory
// locked (base/dir_lock.h) from before it reads or writes anything there
// until it ends. A phase that writes there (every phase: prepare and
// classify-and-build-vex-jobs their jobs, consolidate and
// apply-verdicts-and-finalize the listing file) holds it alone; a phase
// that only read would share it with other readers, so that it never reads
// a directory that a run is writing, and a run never writes one that a
// reader is reading. A run that finds the directory in
// use stops at once, before it writes anything, with JOBS_DIR_BUSY_EXIT and
// the line of jobs_dir_busy_line on standard error.
//
// Also the bounds of what a phase reads from the jobs directory: a file
// that passes them is refused, named, instead of read until memory runs
// out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/dir_lock.h"

namespace zelvo::skill {

// The exit code of a phase that found its jobs directory in use.
inline constexpr int JOBS_DIR_BUSY_EXIT = 2;

// The most bytes read from a file that the host's forks write (a reply, a
// verdict, Nova's or the drift check's reply): far above any real one.
inline constexpr std::uint64_t MAX_REPLY_BYTES = std::uint64_t{64} << 20;
// The most bytes of a file that one phase writes and a later one reads
// back (diff_by_file.json, the snapshot, the manifests, the drift intent).
// The phases that write them refuse to write a larger one, so that what
// they write can always be read.
inline constexpr std::uint64_t MAX_JOBS_FILE_BYTES = std::uint64_t{1} << 30;

// "error: another run is using the jobs directory '<dir>': wait for it to
// end" and a line end, the directory as the user gave it, in quoted form.
std::string jobs_dir_busy_line(const std::string& jobs_dir);

// The lock a phase holds on its jobs directory, as lock_jobs_dir took it.
struct JobsDirLock {
  // Another run holds the directory: the phase stops (the line is written).
  bool busy = false;
  // The lock held; none when busy, when there is no directory at the path
  // (the phase's own checks then report what is missing), or when a phase
  // that only reads may not list the directory.
  std::optional<base::DirLock> lock;
};

// Locks the jobs directory at `jobs_dir` for this run: kExclusive for a
// phase that writes there (an error other than a missing directory names
// it), kShared for one that only reads. When another run holds it, writes
// jobs_dir_busy_line to standard error and says busy.
JobsDirLock lock_jobs_dir(const std::string& jobs_dir, base::DirLock::Mode mode);

}  // namespace zelvo::skill
