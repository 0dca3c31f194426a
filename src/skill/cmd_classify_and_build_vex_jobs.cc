// The `classify-and-build-vex-jobs` subcommand (Phase 3a of the verified
// road): consolidate the reviewer replies, keep the findings in the snapshot
// file and write the Vex jobs with their manifest.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/controls.h"
#include "base/directory.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/value.h"
#include "core/channel_setup.h"
#include "core/models.h"
#include "skill/commands.h"
#include "skill/consolidation.h"
#include "cli/console.h"
#include "skill/desk_review.h"
#include "skill/jobs_dir.h"
#include "skill/listing_file.h"
#include "skill/snapshot_record.h"
#include "skill/vex_jobs.h"

namespace zelvo::skill {
namespace {

using base::Value;
using zelvo_core::comments::models::ConsolidatedFinding;

}  // namespace

namespace detail {

int cmd_classify_and_build_vex_jobs(const ParsedOptions& args, const VexJobsContext& context) {
  logging::Log& Log = zelvo_core::core::channel_setup::registry();
  setup_local_logging();

  if (!args.jobs_dir) throw base::TypeError("classify-and-build-vex-jobs needs a jobs directory");
  const std::int64_t cap = args.max_vex_forks.value_or(DEFAULT_MAX_VEX_FORKS);

  if (cap < 1) {
    cli::write_stderr("error: --max-vex-forks must be \u2265 1 (got " + std::to_string(cap) + ")\n");
    return 2;
  }
  // This run alone reads and writes the jobs directory, until it ends.
  const JobsDirHold held = hold_jobs_dir(*args.jobs_dir);
  if (held.busy) return JOBS_DIR_BUSY_EXIT;
  const std::string& jobs_dir = held.path;
  // Its lines grow with the replies: every one also goes to the listing file.
  ListingFile listing(held);
  const std::string diff_map_path = base::join_path_text(jobs_dir, DIFF_BY_FILE_FILE);
  if (!held.dir || !base::path_exists(diff_map_path)) {
    cli::write_stderr("error: missing prepare artifacts at " + base::on_one_line(diff_map_path) +
                 " \u2014 run Phase 1 (prepare) first.\n");
    return 2;
  }

  const Consolidation consolidation =
      consolidate_from_manifest(jobs_dir, args.nova_output, context.agents_dir);
  const std::vector<ConsolidatedFinding>& findings = consolidation.findings;

  // A command whose output failed changes nothing in the jobs directory.
  cli::flush_output();

  // Memory that runs out from here on is named by the file being made.
  const std::string snapshot_path = base::join_path_text(jobs_dir, SNAPSHOT_FILE);
  const std::string snapshot_text = base::naming_memory_failure(snapshot_path, [&] {
    Value snapshot = Value::array();
    for (const ConsolidatedFinding& f : findings) snapshot.push_back(serialise_finding(f));
    return base::json_dumps_jobs(snapshot);
  });
  // Nor does a snapshot too large for Phase 3c to read.
  if (snapshot_text.size() > MAX_JOBS_FILE_BYTES) base::throw_file_too_large(snapshot_path, MAX_JOBS_FILE_BYTES);

  // The earlier run's Vex manifest and verdicts were made for its findings:
  // they go before the snapshot changes, so that a run stopped at any point
  // leaves findings without a verdict, never with another finding's. The
  // new manifest, written last, is what lets the host start the new jobs.
  // Written through the directory held, never through its path.
  if (const std::optional<std::string> moved = held.moved_line(/*written=*/false)) {
    cli::write_stderr(*moved);
    return 1;
  }
  const base::Directory& jobs = *held.dir;
  const base::Directory vex = jobs.subdirectory(VEX_JOBS_DIR);
  // Nothing goes when a directory stands where the snapshot is to be put.
  if (jobs.kind_of(SNAPSHOT_FILE, /*follow_links=*/false) == base::Directory::Kind::kDirectory) {
    base::throw_os_error(EISDIR, jobs.path_of(SNAPSHOT_FILE));
  }
  clear_vex_results(vex, vex_job_candidates(findings, cap));

  base::AtomicFile snapshot_file(jobs, SNAPSHOT_FILE);
  snapshot_file.write(snapshot_text);
  snapshot_file.commit();

  const Value manifest = base::naming_memory_failure(vex.path_of(VEX_MANIFEST_FILE), [&] {
    Value made = build_vex_job_manifest(findings, context.repo_root, vex, cap);
    base::AtomicFile manifest_file(vex, VEX_MANIFEST_FILE);
    manifest_file.write(base::json_dumps_jobs(made));
    manifest_file.commit();
    return made;
  });
  if (const std::optional<std::string> moved = held.moved_line(/*written=*/true)) {
    cli::write_stderr(*moved);
    return 1;
  }

  Log.pipeline().info("[zelvo] classify-and-build-vex-jobs  findings=%d  vex_jobs=%d  skipped=%d",
                      static_cast<std::int64_t>(findings.size()),
                      static_cast<std::int64_t>(manifest.at("jobs").size()),
                      static_cast<std::int64_t>(manifest.at("skipped_indices").size()));
  if (!listing.write()) return 1;  // memory that runs out there names it
  return 0;
}

}  // namespace detail

int cmd_classify_and_build_vex_jobs(const ParsedOptions& args) {
  return detail::cmd_classify_and_build_vex_jobs(
      args, detail::VexJobsContext{repo_root(), module_assets_dir() + "/_zelvo/agents"});
}

}  // namespace zelvo::skill
