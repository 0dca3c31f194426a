#include "skill/jobs_dir.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/controls.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/console.h"
#include "skill/desk_review.h"
#include "skill/job_text.h"

namespace zelvo::skill {

namespace {

constexpr std::string_view kVexJobPrefix = "vex_job_";
constexpr std::string_view kVexVerdictPrefix = "vex_verdict_";

// Whether `digits` is a snapshot index as the file names write it: decimal
// without leading zeros, within the range of an index.
bool is_index_text(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() && value >= 0;
}

}  // namespace

std::string vex_job_file_name(std::int64_t index) {
  return std::string(kVexJobPrefix) + std::to_string(index) + ".json";
}
std::string vex_verdict_file_name(std::int64_t index) {
  return std::string(kVexVerdictPrefix) + std::to_string(index) + ".json";
}

bool is_vex_file_name(std::string_view name) {
  for (const auto& [prefix, suffix] : {std::pair{kVexJobPrefix, std::string_view(".json")},
                                       std::pair{kVexJobPrefix, std::string_view(".txt")},
                                       std::pair{kVexVerdictPrefix, std::string_view(".json")}}) {
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
        is_index_text(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))) {
      return true;
    }
  }
  return false;
}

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

// Whether `name` is the job `json_name` or its text form.
bool is_job(std::string_view name, const std::string& json_name) {
  return name == json_name || name == job_text_path(json_name);
}

// The JSON name of the job whose file `name` may be ("kai.txt" and
// "kai.json" give "kai.json").
std::string job_json_name(std::string_view name) {
  return std::string(name.substr(0, name.rfind('.'))) + ".json";
}

// Whether `name` is a Vex job's file: its index read back gives its name.
bool is_vex_job(std::string_view name) {
  static constexpr std::string_view kLead = "vex_job_";
  if (!name.starts_with(kLead)) return false;
  const std::string json_name = job_json_name(name);
  const std::string_view digits = std::string_view(json_name).substr(kLead.size(), json_name.size() - kLead.size() - 5);
  std::int64_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  return error == std::errc() && end == digits.data() + digits.size() && index >= 0 &&
         json_name == vex_job_file_name(index) &&
         is_job(name, json_name);
}

// Whether `name` is a reviewer's job: one of the agents prepare writes a
// job for.
bool is_reviewer_job(std::string_view name) {
  const std::string json_name = job_json_name(name);
  return is_review_agent(json_name.substr(0, json_name.size() - 5)) && is_job(name, json_name);
}

// Removes what killed runs left under AtomicFile's temporary names in the
// jobs directory and in its Vex jobs directory, when that is one.
void remove_left_temporaries_of_jobs(const base::Directory& jobs) {
  base::remove_left_temporaries(jobs, [](std::string_view name) { return written_by_a_run(name, false); });
  if (jobs.kind_of(VEX_JOBS_DIR, /*follow_links=*/false) == base::Directory::Kind::kDirectory) {
    base::remove_left_temporaries(jobs.open_subdirectory(VEX_JOBS_DIR),
                                  [](std::string_view name) { return written_by_a_run(name, true); });
  }
}

}  // namespace

bool written_by_a_run(std::string_view name, bool in_vex_jobs) {
  if (in_vex_jobs) return name == VEX_MANIFEST_FILE || is_vex_job(name);
  for (const char* file : {MANIFEST_FILE, DIFF_BY_FILE_FILE, SNAPSHOT_FILE, LISTING_FILE, DRIFT_INTENT_FILE}) {
    if (name == file) return true;
  }
  return is_job(name, DRIFT_JOB_FILE) || is_reviewer_job(name);
}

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
