// A lock on a directory for the length of a run, so that two runs never
// work in one directory at once.
//
// The lock is the system's (flock(2) on the directory itself), tied to an
// open description of the directory that only this process holds: it ends
// when the lock is dropped or the process ends, however it ends (a killed
// run leaves none behind to be removed by hand). The description is opened
// close-on-exec, so a program that the run starts (git) never keeps it past
// its start, even when it outlives the run. A child made by fork that never
// starts a program would share it; the programs make none.
#pragma once

#include <optional>

#include "base/directory.h"
#include "base/fd.h"

namespace zelvo::base {

class DirLock {
 public:
  // Locks the directory open as `dir` for this holder alone, without
  // waiting: nothing when another holder has it locked (through another
  // opening of the directory, in this process too). Errors are the OSError
  // kinds, naming the directory's path.
  static std::optional<DirLock> try_lock(const Directory& dir);

  DirLock(DirLock&&) noexcept = default;
  DirLock& operator=(DirLock&&) noexcept = default;

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  Fd fd_;  // the opening the lock is tied to
};

}  // namespace zelvo::base
