// Phase 3c of the verified road, `apply-verdicts-and-finalize`: each Vex
// verdict applied to the finding of its snapshot index, the core library's
// canonical post-processor chain run over the result (its Vex slot held by
// a marker stage, since the verdicts are already applied), then the
// findings listing, the drift block and the after-review signal.
//
// A verdict file, vex_jobs/vex_verdict_<i>.json, written by the host's Vex
// fork, holds one JSON object:
//   verdict           "apply" | "drop_cr_keep_prose" | "reject_finding"
//   reason            optional; any other JSON value is turned into text
//   corrected_anchor  optional: null or {line, replacement_line_count}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/value.h"
#include "core/models.h"
#include "core/post_processor.h"
#include "core/verifier.h"
#include "skill/options.h"

namespace zelvo::skill {

// Verdict payloads by snapshot index.
using VerdictsByIndex = std::map<std::int64_t, base::Value>;
// The path of each verdict's file, by snapshot index.
using VerdictFiles = std::map<std::int64_t, std::string>;

// Parses a verdict file's text as a reviewer's reply is read: one Markdown
// code fence around it dropped, white space around the JSON ignored. The
// position in a syntax error's text ("line L column C (char N)") is counted
// as a JSON parser given the file would count it: in the whole text, or,
// when there is a fence, in the text inside it.
base::JsonParse parse_verdict_text(std::string_view text);

// The verdict file at `path`, read as the host's files are (read_host_text)
// and parsed (parse_verdict_text). Memory that runs out while it is read
// throws base::OSError ENOMEM naming `path`.
base::JsonParse read_verdict_file(const std::string& path);

// The verdict of a payload.
//   - a payload that is not an object throws base::AttributeError;
//   - a missing or null "verdict" throws base::ValueError
//     "verdict payload missing required field 'verdict'";
//   - a value outside the valid verdicts throws base::ValueError
//     "unknown verdict <value in quoted form>", or "unknown verdict, a long
//     text" (a list, ...) for a value too long to show (base::shown_value);
//   - a corrected_anchor object gives an anchor when its line and
//     replacement_line_count both convert to integers (an integer as it is,
//     a number with a fraction cut toward zero, a text of a decimal integer
//     read as that integer; a count below 1 raised to 1) and the anchor
//     accepts them; otherwise, and for any other kind of corrected_anchor,
//     there is no anchor;
//   - the reason is the text form of "reason" ("" when missing, "None" for
//     null).
zelvo_core::comments::verifier::VexVerdict coerce_verdict(const base::Value& payload);

// The finding after its verdict, or nothing when the verdict removes it. A
// corrected anchor farther than VEX_CORRECTION_MAX_DELTA lines from the
// reported line is dropped first; a finding that moves takes the snippet of
// its new line from `diff_by_file`. Throws when the payload gives no verdict
// (coerce_verdict) or the core library's applicator fails.
std::optional<zelvo_core::comments::models::ConsolidatedFinding> apply_vex_verdict_to_finding(
    const zelvo_core::comments::models::ConsolidatedFinding& finding, const base::Value& verdict_payload,
    const base::Value& diff_by_file = base::Value::object());

// Why Vex did not check a finding's code replacement.
enum class Unchecked {
  kNoVexJobs,         // there is no Vex job manifest
  kUnreadableFile,    // its file could not be read when the Vex jobs were made
  kBeyondCap,         // it lay beyond the --max-vex-forks cap
  kNoVerdictFile,     // its Vex job wrote no verdict file
  kMalformedVerdict,  // its verdict file is not valid JSON
  kVerdictOfTooManyValues,  // its verdict file holds more JSON values than a verdict is read with
  kVerdictNestedTooDeep,    // its verdict file nests deeper than a verdict is read with
  kNullVerdict,       // its verdict file holds null
  kNotApplied,        // its verdict could not be applied (`detail` says why)
  kAnchorNotUsed,     // Vex put it at another line, which was not taken (`detail` says why)
};

// The listing's words for `why`, naming the Vex job (the finding's snapshot
// index) where there was one. One line: line breaks in `detail` are written
// as "\n".
std::string unverified_reason(Unchecked why, std::int64_t job = 0, std::string_view detail = {});

// Why a verdict file that did not parse as `parsed` says was not read,
// when it passed a bound: "it holds more than 100000 JSON values" or "it
// nests deeper than 512 levels"; nothing when it is not valid JSON. The
// pipeline line and the listing give the same words.
std::optional<std::string> verdict_bound_reason(const base::JsonParse& parsed);

// The listing's words for the verdict of Vex job `job`, whose file did not
// parse as `parsed` says: beyond the bound on JSON values or on nesting, or
// else not valid JSON.
std::string unparsed_verdict_reason(const base::JsonParse& parsed, std::int64_t job);

// The final findings of the verified road.
struct FinalFindings {
  std::vector<zelvo_core::comments::models::ConsolidatedFinding> findings;
  // Parallel to `findings`: why Vex did not check the finding's code
  // replacement, "" when a verdict was applied to it.
  std::vector<std::string> unverified;
};

// The verdicts applied in snapshot order (a payload that cannot be applied
// leaves its finding unchanged; a null payload is no verdict), then the
// canonical chain walked over the result. A verdict that removes its
// finding is said in one pipeline line naming the finding (snapshot index,
// file, line, reviewers) and Vex's reason.
//
// `unverified` holds, by snapshot index, why a finding that has no verdict
// to apply went unchecked (an index beyond it counts as ""); a finding with
// a verdict gets "" when the verdict applies and the reason when it is null
// or cannot be applied. The reasons follow their findings through the chain.
//
// Memory that runs out while a verdict is applied throws OSError ENOMEM
// naming its file in `verdict_files`; anywhere else, or for a verdict
// without a file there, std::bad_alloc.
FinalFindings apply_verdicts_and_finalise_marked(
    const std::vector<zelvo_core::comments::models::ConsolidatedFinding>& findings,
    const VerdictsByIndex& verdicts_by_index, const std::vector<std::string>& unverified,
    const base::Value& diff_by_file, const std::string& repo_root, const VerdictFiles& verdict_files = {});

// The final findings of apply_verdicts_and_finalise_marked, without the
// reasons.
std::vector<zelvo_core::comments::models::ConsolidatedFinding> apply_verdicts_and_finalise(
    const std::vector<zelvo_core::comments::models::ConsolidatedFinding>& findings,
    const VerdictsByIndex& verdicts_by_index, const base::Value& diff_by_file, const std::string& repo_root);

namespace detail {

// The marker stage in the chain's Vex slot: passes every finding unchanged
// and is skipped by the chain walk.
class VexAlreadyAppliedSentinel : public zelvo_core::comments::PostProcessor {
 public:
  std::optional<zelvo_core::comments::models::ConsolidatedFinding> process(
      const zelvo_core::comments::models::ConsolidatedFinding& finding) override {
    return finding;
  }
  std::string type_name() const override { return "_VexAlreadyAppliedSentinel"; }
};

// Runs the chain's stages over `findings`: the sentinel is skipped; a
// NoOpSuggestionDropper, OrphanLineGuardPostProcessor or
// UnanchoredFindingExtractor keeps every finding its `process` returns; any
// other stage throws base::NotImplementedError naming its type.
std::vector<zelvo_core::comments::models::ConsolidatedFinding> walk_post_processor_chain(
    const std::vector<zelvo_core::comments::PostProcessorPtr>& chain,
    std::vector<zelvo_core::comments::models::ConsolidatedFinding> findings);

// The same, with `marks` parallel to `findings`: an entry leaves with its
// finding and stays beside it.
std::vector<zelvo_core::comments::models::ConsolidatedFinding> walk_post_processor_chain(
    const std::vector<zelvo_core::comments::PostProcessorPtr>& chain,
    std::vector<zelvo_core::comments::models::ConsolidatedFinding> findings, std::vector<std::string>& marks);

// cmd_apply_verdicts_and_finalize with the repository root given, so that
// tests can run it in-process.
int cmd_apply_verdicts_and_finalize(const ParsedOptions& args, const std::string& repo_root);

}  // namespace detail

}  // namespace zelvo::skill
