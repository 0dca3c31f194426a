// Phase 3a of the verified road, `classify-and-build-vex-jobs`: the
// reviewer replies consolidated, the consolidated findings kept in the
// snapshot file for Phase 3c, and one Vex job written for every finding
// that carries a code replacement, up to a cap, with the Vex job manifest.
// The host then runs one Vex fork per job; each writes its verdict to the
// file its job names (verdicts.h reads them back).
//
// Files of the jobs directory this phase writes, all in the jobs-directory
// JSON form (base::json_dumps_jobs):
//   consolidated_findings_snapshot.json   array of snapshot records
//   vex_jobs/vex_job_<i>.json              {system_prompt, user_prompt,
//                                           finding_index, output_file_path}
//   vex_jobs/manifest.json                 {jobs: [{finding_index, job_file,
//                                           output_file}], skipped_indices}
// where i is the finding's 0-based index in the snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/directory.h"
#include "base/value.h"
#include "core/models.h"
#include "skill/desk_review.h"
#include "skill/options.h"

namespace zelvo::skill {

// The whole text of `file_path` (a path from a reviewer's reply) under
// `repo_root`, read only when it resolves, links followed, to a regular
// file inside the root; CR LF line ends turned into LF (a lone CR is text,
// as git counts lines). Nothing when it does not (an absolute path
// elsewhere, ".." steps out of the root, a link leading out) or cannot be
// read or is not UTF-8 text.
std::optional<std::string> read_repo_file_safely(const std::string& repo_root, const std::string& file_path);

// The Vex system prompt and the Vex user prompt of one finding, as the core
// library's verifier would send them.
std::pair<std::string, std::string> build_vex_prompts(
    const std::string& file_content, const zelvo_core::comments::models::ConsolidatedFinding& finding);

// The snapshot indices whose findings get a Vex job when their files can
// be read: the first `max_vex_forks` of those with a code replacement (an
// empty list counts), in snapshot order. A cap below 0 counts as 0.
std::vector<std::int64_t> vex_job_candidates(
    const std::vector<zelvo_core::comments::models::ConsolidatedFinding>& findings, std::int64_t max_vex_forks);

// Clears `vex_dir` of an earlier run's results: what it left there was made
// for that run's findings, and a host that looked for jobs by their names
// would take them for this run's. Removes only the regular files of the
// names this phase writes, i in decimal as it writes it: manifest.json,
// vex_job_<i>.json, vex_job_<i>.txt and vex_verdict_<i>.json (not
// vex_verdict_01.json, nor vex_job_notes.txt). Before it removes anything
// it checks the names of this run's jobs (`job_indices`): a directory
// standing at the manifest's, a job's or its text form's name, or anything
// but a regular file at a verdict's name (which the host's Vex fork writes
// and which is not removed), throws the OSError of its kind naming it, and
// the directory is left as it was.
void clear_vex_results(const base::Directory& vex_dir, const std::vector<std::int64_t>& job_indices);

// Writes one Vex job per finding with a code replacement (an empty list
// counts), for the first `max_vex_forks` such findings in snapshot order,
// into `vex_dir` (the jobs directory's vex_jobs, opened with
// base::Directory::subdirectory and cleared with clear_vex_results for the
// vex_job_candidates, so that no verdict an earlier run's Vex fork wrote for
// another finding stands beside the new jobs), and returns the Vex job
// manifest {jobs, skipped_indices}; the manifest itself is not written.
// Findings beyond
// the cap are listed in skipped_indices and announced by one warning on
// standard error; a finding whose file cannot be read under `repo_root`
// gets no job (a warning on standard error) and appears in neither list. A
// cap below 0 counts as 0.
base::Value build_vex_job_manifest(const std::vector<zelvo_core::comments::models::ConsolidatedFinding>& findings,
                                   const std::string& repo_root, const base::Directory& vex_dir,
                                   std::int64_t max_vex_forks = DEFAULT_MAX_VEX_FORKS);

namespace detail {

// Where Phase 3a runs: the repository root that findings' files are read
// under, and the directory of the agent definitions consolidation loads.
struct VexJobsContext {
  std::string repo_root;
  std::string agents_dir;
};

// cmd_classify_and_build_vex_jobs with the repository root and agent
// directory given, so that tests can run it in-process.
int cmd_classify_and_build_vex_jobs(const ParsedOptions& args, const VexJobsContext& context);

}  // namespace detail

}  // namespace zelvo::skill
