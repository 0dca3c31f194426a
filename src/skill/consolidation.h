// Reply consolidation: the reviewer replies that the host's tasks wrote into
// the jobs directory turned into the consolidated findings of one review.
//
// Each reply is classified (findings, clean or error); clean and error
// replies are reported and skipped; the items of every findings reply are
// parsed by the core library into review records, grouped, and each group
// is synthesised into one ConsolidatedFinding by the Nova strategy. The
// strategy's AI client is local: it returns the Nova reply that the host
// already wrote, or "[]" so that the groups pass through unsynthesised.
// Nothing is written; progress and per-reply problems are log lines on the
// core library's `pipeline` and `cli` channels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/value.h"
#include "contracts/turn_outcome.h"
#include "core/agent_loader.h"
#include "core/ai_client.h"
#include "core/consolidator.h"
#include "core/models.h"

namespace zelvo::skill {

// What consolidation hands back: the consolidated findings in group order
// and the diff map read from diff_by_file.json (a JSON object from new-side
// file path to that file's diff section; an empty object when the manifest
// is missing).
struct Consolidation {
  std::vector<zelvo_core::comments::models::ConsolidatedFinding> findings;
  base::Value diff_by_file = base::Value::object();
};

// Consolidates the replies named by `jobs_dir`/manifest.json. `nova_output`
// is the path text of the Nova reply file; absent, empty or naming nothing
// that exists, the groups pass through. A missing manifest is logged and
// gives an empty result. Per-reply problems (a missing reply file, an error
// or malformed reply), finding items the parser rejects (the first five of
// a reply one warning each, naming the agent, the item's position and the
// reason, then one warning counting the rest) are logged and skipped; a
// group whose synthesis fails is logged and passes through unsynthesised;
// everything else (an unreadable or malformed manifest or diff map, an
// unreadable reply or Nova file, memory that runs out while a reply or
// Nova's is read, named with its path, a core library that cannot be bound)
// throws. A reply's findings list is read item by item, keeping only the
// records, so that its cost stays in step with its size; a finding of more
// than MAX_REPLY_VALUES JSON values is rejected, and a reply of more
// outside its findings is an error reply.
Consolidation consolidate_from_manifest(const std::string& jobs_dir,
                                        const std::optional<std::string>& nova_output);

// Classifies one reply text as a finished, well-behaved turn (stop reason
// "end_turn", one iteration, no iteration cap): an empty reply, one that is
// not a JSON object or one without "status" is the error state
// "invalid_response_schema". Throws nothing but std::bad_alloc, when memory
// runs out.
contracts::TurnOutcome classify_agent_output(std::string_view raw_text);

// The out-of-diff audit of one findings reply: the distinct `file_path`
// texts of `findings` (the raw items) that are not among `diff_files`, in
// first-seen order. Items that are not objects, and paths that are missing,
// empty or not a text (the item parser rejects those items and says so),
// are skipped. When the result is not empty, writes one line to standard
// error:
//   "[zelvo-local][tool-audit] agent=<agent> referenced out-of-diff path(s): <p1>, <p2>"
// Never throws; the items are not changed.
std::vector<std::string> audit_finding_paths(const std::string& agent_name, const base::Value& findings,
                                             const std::unordered_set<std::string>& diff_files);

namespace detail {

// The local AI clients of consolidation.
//
// Handed to the agent loader, which must not call it: throws
// base::RuntimeError "stub".
class ConsolidationStubClient : public zelvo_core::core::ai_client::AIClient {
 public:
  zelvo_core::core::ai_client::CompletionResult complete(
      const zelvo_core::core::ai_client::CompletionRequest& request) override;
};

// Returns the Nova reply text fixed when made. The first call hands the
// text over rather than copy it, so that a long reply is not held twice
// (the Nova strategy asks once, and again only after a call that threw); a
// later call returns an empty text.
class NovaClient : public zelvo_core::core::ai_client::AIClient {
 public:
  explicit NovaClient(std::string text) : text_(std::move(text)) {}
  zelvo_core::core::ai_client::CompletionResult complete(
      const zelvo_core::core::ai_client::CompletionRequest& request) override;

 private:
  std::string text_;
};

// Returns "[]": every group passes through unsynthesised.
class PassthroughClient : public zelvo_core::core::ai_client::AIClient {
 public:
  zelvo_core::core::ai_client::CompletionResult complete(
      const zelvo_core::core::ai_client::CompletionRequest& request) override;
};

// The steps that consolidate_from_manifest and the consolidate command
// share, with the agent definitions' directory given so that tests can
// choose it.

// Binds the core library's parts that consolidation uses.
void bind_consolidation_parts();

// The review records of every findings reply and the diff map.
struct ReplyPass {
  std::vector<zelvo_core::core::agent_loader::ReviewRecord> records;
  base::Value diff_by_file = base::Value::object();
};

// Reads the manifest at `manifest_path` (which must exist) and
// diff_by_file.json in `jobs_dir`, loads the agent definitions from
// `agents_dir` (any failure but memory that runs out leaves every default
// severity "minor") and
// classifies and parses every reply of the manifest, in order, logging one
// line per reply. With `audit_paths` every findings reply is first audited
// against the diff map's paths (audit_finding_paths).
ReplyPass read_replies(const std::string& manifest_path, const std::string& jobs_dir,
                       const std::string& agents_dir, bool audit_paths);

// Groups the records' agent findings and synthesises every group
// (synthesise_groups) with the Nova client (the file at `nova_output`
// exists) or the pass-through client. Nova's reply is read with the bounds
// of a reviewer's (MAX_REPLY_VALUES); memory that runs out while it is read
// or its items applied ends the call with OSError ENOMEM naming
// `nova_output`, anywhere else with std::bad_alloc, naming no file.
std::vector<zelvo_core::comments::models::ConsolidatedFinding> group_and_synthesise(
    const std::vector<zelvo_core::core::agent_loader::ReviewRecord>& records,
    const std::optional<std::string>& nova_output, const base::Value& diff_by_file);

// Synthesises each group with `strategy`, in order, then reports its
// unclaimed items. A group whose synthesis throws is logged and passes
// through unsynthesised; memory that runs out (std::bad_alloc, or an
// OSError ENOMEM already naming a file) is thrown on.
std::vector<zelvo_core::comments::models::ConsolidatedFinding> synthesise_groups(
    const std::vector<zelvo_core::comments::consolidator::FindingGroup>& groups,
    zelvo_core::comments::consolidator::NovaSingleShotStrategy& strategy);

// consolidate_from_manifest with the agent definitions read from `agents_dir`.
Consolidation consolidate_from_manifest(const std::string& jobs_dir,
                                        const std::optional<std::string>& nova_output,
                                        const std::string& agents_dir);

}  // namespace detail

}  // namespace zelvo::skill
