#include "skill/jobs_dir.h"

#include "base/directory.h"
#include "base/errors.h"
#include "base/text.h"
#include "cli/console.h"

namespace zelvo::skill {

std::string jobs_dir_busy_line(const std::string& jobs_dir) {
  return "error: another run is using the jobs directory " + base::quoted(jobs_dir) + ": wait for it to end\n";
}

JobsDirLock lock_jobs_dir(const std::string& jobs_dir, base::DirLock::Mode mode) {
  JobsDirLock out;
  try {
    out.lock = base::DirLock::try_lock(base::Directory(jobs_dir), mode);
  } catch (const base::FileNotFoundError&) {
    return out;  // nothing there to mix: the phase's own checks tell
  } catch (const base::NotADirectoryError&) {
    return out;
  } catch (const base::OSError&) {
    // A reader whose directory is closed to the lock (one it may search
    // but not list) reads what it can, as ever; a writer stops here.
    if (mode == base::DirLock::Mode::kShared) return out;
    throw;
  }
  if (!out.lock) {
    out.busy = true;
    cli::write_stderr(jobs_dir_busy_line(jobs_dir));
  }
  return out;
}

}  // namespace zelvo::skill
