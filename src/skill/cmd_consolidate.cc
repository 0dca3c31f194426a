// The `consolidate` subcommand: the one-step end of a review once the reviewer tasks (and
// optionally a Nova task) have written their replies. Consolidates the replies, audits every
// findings reply's file paths against the diff, lists the findings (also into the listing file, whole)
// and sends the after-review signal.
#include "skill/cmd_consolidate.h"

#include <optional>
#include <string>

#include "base/controls.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/heap.h"
#include "base/path.h"
#include "core/channel_setup.h"
#include "signals/after_review.h"
#include "skill/commands.h"
#include "skill/consolidation.h"
#include "skill/desk_review.h"
#include "skill/findings_listing.h"
#include "skill/jobs_dir.h"
#include "skill/listing_file.h"

namespace zelvo::skill {

namespace detail {

int cmd_consolidate(const ParsedOptions& args, const ConsolidateContext& context) {
  logging::Log& Log = zelvo_core::core::channel_setup::registry();
  setup_local_logging();

  const std::string platform = (args.platform && !args.platform->empty()) ? *args.platform : "github";

  bind_consolidation_parts();

  // It writes the listing file: no other run shares the jobs directory.
  const JobsDirHold held = hold_jobs_dir(args.jobs_dir.value_or(""));
  if (held.busy) return JOBS_DIR_BUSY_EXIT;
  const std::string& jobs_dir = held.path;
  // Every line printed from here on also goes to the listing file.
  ListingFile listing(held);
  const std::string manifest_path = base::join_path_text(jobs_dir, MANIFEST_FILE);
  if (!base::path_exists(manifest_path)) {
    Log.cli().error("[zelvo] consolidate  manifest not found: %s", base::on_one_line(manifest_path));
    return 1;
  }

  const ReplyPass pass = read_replies(manifest_path, jobs_dir, context.agents_dir, /*audit_paths=*/true);
  if (pass.records.empty()) {
    Log.pipeline().info("[zelvo] consolidate  no findings from any agent");
    if (!listing.write()) return 1;
    if (context.after_review) context.after_review();
    return 0;
  }

  const auto findings = group_and_synthesise(pass.records, args.nova_output, pass.diff_by_file);
  // Vex runs on the verified road only: the listing says once that no code
  // replacement here was checked. Memory that runs out while the listing
  // file is written names it (ListingFile).
  render_findings(findings, pass.diff_by_file, platform, VexMarks::none_checked());
  if (!listing.write()) return 1;
  if (context.after_review) context.after_review();
  return 0;
}

}  // namespace detail

int cmd_consolidate(const ParsedOptions& args) {
  // The whole diff map and every reply are held at once.
  base::prepare_heap_for_large_inputs();
  return detail::cmd_consolidate(
      args, detail::ConsolidateContext{module_assets_dir() + "/_zelvo/agents", [] { signals::emit_after_review(); }});
}

}  // namespace zelvo::skill
