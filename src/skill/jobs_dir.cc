#include "skill/jobs_dir.h"

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/controls.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/console.h"
#include "skill/vex_jobs.h"

namespace zelvo::skill {

std::string jobs_dir_busy_line(const std::string& jobs_dir) {
  return "error: another run is using the jobs directory " + base::quoted(jobs_dir) + ": wait for it to end\n";
}

std::optional<std::string> JobsDirHold::moved_line(bool written) const {
  if (!dir) return std::nullopt;
  struct stat held {};
  struct stat there {};
  if (::fstat(dir->fd(), &held) == 0 && ::stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
      held.st_ino == there.st_ino) {
    return std::nullopt;
  }
  const std::string shown = base::on_one_line(base::quoted(path));
  return "error: the jobs directory " + shown + " was moved away while this run used it: " +
         (written ? "its files went with the directory, and what stands at " + shown + " now holds none of them\n"
                  : "stopped before writing its files; what stands at " + shown + " now is not this run's\n");
}

namespace {

// Removes what killed runs left under AtomicFile's temporary names in the
// jobs directory and in its Vex jobs directory, when that is one.
void remove_left_temporaries_of_jobs(const base::Directory& jobs) {
  base::remove_left_temporaries(jobs);
  if (jobs.kind_of(VEX_JOBS_DIR, /*follow_links=*/false) == base::Directory::Kind::kDirectory) {
    base::remove_left_temporaries(jobs.open_subdirectory(VEX_JOBS_DIR));
  }
}

}  // namespace

JobsDirHold hold_jobs_dir(const std::string& jobs_dir, bool make) {
  JobsDirHold out;
  out.path = base::normalize_path_text(jobs_dir);
  base::require_name_fits(out.path);  // a name too long is never "missing"
  if (make) base::make_dirs(out.path);
  try {
    base::Directory dir(out.path);
    out.lock = base::DirLock::try_lock(dir);
    if (!out.lock) {
      out.busy = true;
      cli::write_stderr(jobs_dir_busy_line(out.path));
      return out;
    }
    out.dir.emplace(std::move(dir));
  } catch (const base::FileNotFoundError&) {
    return out;  // nothing there to mix: the phase's own checks tell
  } catch (const base::NotADirectoryError&) {
    return out;
  }
  remove_left_temporaries_of_jobs(*out.dir);
  return out;
}

}  // namespace zelvo::skill
