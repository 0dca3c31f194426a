// The `apply-verdicts-and-finalize` subcommand (Phase 3c of the verified
// road): read the snapshot, the diff map, the Vex job manifest and the
// verdicts the host's Vex forks wrote; apply them, run the canonical chain,
// print the findings listing and the drift block, and send the after-review
// signal. Writes one file: the listing file, which holds the message of
// every line it printed on standard output (skill/listing_file.h).
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/controls.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/path.h"
#include "base/text.h"
#include "base/value.h"
#include "core/channel_setup.h"
#include "core/models.h"
#include "signals/after_review.h"
#include "skill/commands.h"
#include "skill/desk_review.h"
#include "skill/drift.h"
#include "skill/findings_listing.h"
#include "skill/jobs_dir.h"
#include "skill/listing_file.h"
#include "skill/snapshot_record.h"
#include "skill/verdicts.h"

namespace zelvo::skill {
namespace {

using base::Value;
using zelvo_core::comments::models::ConsolidatedFinding;

const Value& required(const Value& mapping, const char* key) {
  if (!mapping.is_object()) throw base::TypeError("a Vex job entry must be an object, not " + base::repr(mapping));
  const auto it = mapping.find(key);
  if (it == mapping.end()) throw base::KeyError(key);
  return *it;
}

// How many findings the manifest lists as beyond the Vex cap: a missing or
// empty value counts as none.
std::int64_t skipped_count(const Value& manifest) {
  const auto it = manifest.find("skipped_indices");
  if (it == manifest.end()) return 0;
  const Value& v = *it;
  switch (v.type()) {
    case Value::value_t::null:
      return 0;
    case Value::value_t::array:
    case Value::value_t::object:
      return static_cast<std::int64_t>(v.size());
    case Value::value_t::string:
      return static_cast<std::int64_t>(base::code_point_count(v.get_ref<const std::string&>()));
    case Value::value_t::boolean:
      if (!v.get<bool>()) return 0;
      break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      if (v.get<double>() == 0.0) return 0;
      break;
    default:
      break;
  }
  throw base::TypeError("skipped_indices must be a list, not " + base::repr(v));
}

// The snapshot index a manifest entry names, when it is a whole number.
std::optional<std::int64_t> index_key(const Value& finding_index) {
  if (finding_index.is_number_integer() &&
      !(finding_index.is_number_unsigned() && finding_index.get<std::uint64_t>() > INT64_MAX)) {
    return finding_index.get<std::int64_t>();
  }
  if (finding_index.is_number_float()) {
    const double d = finding_index.get<double>();
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;  // matches no finding
}

// The snapshot's findings, each record let go as soon as it is read, so
// that its texts are not held twice. Memory that runs out names the
// snapshot.
std::vector<ConsolidatedFinding> read_snapshot(const std::string& path) {
  Value snapshot = base::load_json_file(path, MAX_JOBS_FILE_BYTES);
  if (!snapshot.is_array()) throw base::TypeError("the snapshot must be a list, not " + base::repr(snapshot));
  return base::naming_memory_failure(path, [&] {
    std::vector<ConsolidatedFinding> findings;
    findings.reserve(snapshot.size());
    for (Value& record : snapshot) {
      findings.push_back(deserialise_finding(record));
      base::release_json(record);
    }
    return findings;
  });
}

}  // namespace

namespace detail {

int cmd_apply_verdicts_and_finalize(const ParsedOptions& args, const std::string& repo_root) {
  logging::Log& Log = zelvo_core::core::channel_setup::registry();
  setup_local_logging();

  if (!args.jobs_dir) throw base::TypeError("apply-verdicts-and-finalize needs a jobs directory");
  const std::string platform = args.platform && !args.platform->empty() ? *args.platform : "github";

  // It writes the listing file: no other run shares the jobs directory.
  const JobsDirHold held = hold_jobs_dir(*args.jobs_dir);
  if (held.busy) return JOBS_DIR_BUSY_EXIT;
  const std::string& jobs_dir = held.path;
  // Every line printed from here on also goes to the listing file.
  ListingFile listing(held);
  const std::string snapshot_path = base::join_path_text(jobs_dir, SNAPSHOT_FILE);
  if (!base::path_exists(snapshot_path)) {
    Log.cli().error("[zelvo] apply-verdicts  snapshot not found: %s (did you run classify-and-build-vex-jobs first?)",
                    base::on_one_line(snapshot_path));
    return 1;
  }
  std::vector<ConsolidatedFinding> findings = read_snapshot(snapshot_path);

  const std::string diff_map_path = base::join_path_text(jobs_dir, DIFF_BY_FILE_FILE);
  if (!base::path_exists(diff_map_path)) {
    Log.cli().error("[zelvo] apply-verdicts  missing prepare artifacts at %s \u2014 run Phase 1 (prepare) first.",
                    base::on_one_line(diff_map_path));
    return 1;
  }
  const Value diff_by_file = base::load_json_file(diff_map_path, MAX_JOBS_FILE_BYTES);

  const std::string manifest_path =
      base::join_path_text(base::join_path_text(jobs_dir, VEX_JOBS_DIR), VEX_MANIFEST_FILE);
  Value manifest = Value::object();
  const bool has_manifest = base::path_exists(manifest_path);
  if (has_manifest) {
    manifest = base::load_json_file(manifest_path, MAX_JOBS_FILE_BYTES);
    if (!manifest.is_object()) {
      throw base::AttributeError("the Vex job manifest must be an object, not " + base::repr(manifest));
    }
  } else {
    manifest["jobs"] = Value::array();
    manifest["skipped_indices"] = Value::array();
  }

  const std::int64_t skipped = skipped_count(manifest);
  if (skipped > 0) {
    Log.cli().warning("[zelvo] apply-verdicts  %d finding(s) bypassed Vex due to --max-vex-forks cap", skipped);
  }

  const auto jobs_it = manifest.find("jobs");
  if (jobs_it == manifest.end()) throw base::KeyError("jobs");
  if (!jobs_it->is_array()) throw base::TypeError("the Vex job manifest's jobs must be a list");
  // Why each finding, by snapshot index, reaches the verdict pass without a
  // verdict: with a manifest, a finding with a code replacement that no job
  // names was skipped for the cap or had a file that could not be read.
  std::vector<std::string> unverified(
      findings.size(), unverified_reason(has_manifest ? Unchecked::kUnreadableFile : Unchecked::kNoVexJobs));
  const auto mark = [&unverified](const std::optional<std::int64_t>& index, const std::string& reason) {
    if (index && *index >= 0 && static_cast<std::uint64_t>(*index) < unverified.size()) {
      unverified[static_cast<std::size_t>(*index)] = reason;
    }
  };
  if (const auto it = manifest.find("skipped_indices"); it != manifest.end() && it->is_array()) {
    for (const Value& index : *it) mark(index_key(index), unverified_reason(Unchecked::kBeyondCap));
  }
  VerdictsByIndex verdicts_by_index;
  VerdictFiles verdict_files;
  for (const Value& entry : *jobs_it) {
    const Value& finding_index = required(entry, "finding_index");
    const std::optional<std::int64_t> key = index_key(finding_index);
    const Value& output_file = required(entry, "output_file");
    if (!output_file.is_string()) throw base::TypeError("output_file must be a path text, not " + base::repr(output_file));
    // As written by Phase 3a; a relative path resolves against the working
    // directory.
    const std::string verdict_path = base::normalize_path_text(output_file.get_ref<const std::string&>());
    if (!base::path_exists(verdict_path)) {
      Log.pipeline().warning("[zelvo] apply-verdicts  missing verdict for finding %d at %s \u2014 passthrough",
                             finding_index, base::on_one_line(verdict_path));
      if (key) mark(key, unverified_reason(Unchecked::kNoVerdictFile, *key));
      continue;
    }
    // Read as a reviewer's reply is: one Markdown code fence around it is dropped.
    base::JsonParse parsed = read_verdict_file(verdict_path);
    if (!parsed.ok) {
      // Beyond a bound, the words of the listing's line; else the parser's.
      const std::optional<std::string> beyond = verdict_bound_reason(parsed);
      Log.pipeline().warning("[zelvo] apply-verdicts  malformed verdict for finding %d: %s \u2014 passthrough",
                             finding_index, beyond ? *beyond : base::on_one_line(parsed.error));
      if (key) mark(key, unparsed_verdict_reason(parsed, *key));
      continue;
    }
    if (key) {
      verdicts_by_index[*key] = std::move(parsed.value);
      verdict_files[*key] = verdict_path;
    }
  }

  // Memory that runs out from here on is named by what was being handled:
  // a verdict while it is applied, else the snapshot's findings; then, while
  // the listing is made, the listing file while it is written (ListingFile)
  // and a drift file while it is read, else no file.
  const FinalFindings final_findings = base::naming_memory_failure(snapshot_path, [&] {
    return apply_verdicts_and_finalise_marked(findings, verdicts_by_index, unverified, diff_by_file, repo_root,
                                              verdict_files);
  });
  findings = {};  // only the final findings are listed
  render_findings(final_findings.findings, diff_by_file, platform, VexMarks::per_finding(final_findings.unverified));
  maybe_render_local_drift(jobs_dir);
  if (!listing.write()) return 1;
  signals::emit_after_review();
  return 0;
}

}  // namespace detail

int cmd_apply_verdicts_and_finalize(const ParsedOptions& args) {
  return detail::cmd_apply_verdicts_and_finalize(args, repo_root());
}

}  // namespace zelvo::skill
