// zelvo_core.comments.consolidator: grouping of agent findings, the Nova
// single-shot synthesis, and two stages of the post-processor chain.
//
// Consolidation calls ProximityAndCountGroupingStrategy().group(findings),
// then makes one NovaSingleShotStrategy(client, diff_by_file, bound) and
// calls synthesise(group) for each group, passing through (and reporting) a
// group whose synthesis throws. The client is a local one whose complete()
// returns the Nova reply the host wrote, or "[]" so that every group passes
// through.
// Phase 3c runs NoOpSuggestionDropper and UnanchoredFindingExtractor as
// stages of the canonical chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"
#include "core/ai_client.h"
#include "core/diff_parser.h"
#include "core/models.h"
#include "core/post_processor.h"

namespace zelvo_core::comments::consolidator {

inline constexpr const char* MODULE = "zelvo_core.comments.consolidator";
void bind();

// A group of findings on one file close to each other.
struct FindingGroup {
  std::string file_path;
  std::int64_t line_number = 0;  // the first (lowest) line of the group
  std::vector<models::AgentFinding> findings;  // by line, then input order
  std::string group_type;        // "singleton" or "proximity"

  bool operator==(const FindingGroup&) const = default;
};

// Grouping rule: a group holds findings that describe one concern, each
// from a different agent: the same file, the same category, and lines close
// together. Findings are ordered by file path (byte order), then line, then
// input order (a stable sort, O(n log n)). Walking that order, a finding
// joins the latest group of its file and category when its line is at most
// kProximityLines below the group's first line, the group holds fewer than
// kMaxGroupSize findings and none of its agent; otherwise it opens a new
// group. Findings of different categories, or two findings of one agent
// (a reviewer reports one finding per distinct problem), never share a
// group.
class ProximityAndCountGroupingStrategy {
 public:
  static constexpr std::int64_t kProximityLines = 3;
  static constexpr std::size_t kMaxGroupSize = 4;

  ProximityAndCountGroupingStrategy();
  std::vector<FindingGroup> group(const std::vector<models::AgentFinding>& findings) const;
};

// Memory that ran out while the Nova reply was asked for and read, or while
// one of its items was applied to its group: a std::bad_alloc, so that the
// caller can name the reply's source where it has one, and only then.
class NovaReplyMemoryFailure : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory ran out on the Nova reply"; }
};

// The Nova system prompt sent with the synthesis request.
extern const std::string_view NOVA_SYSTEM_PROMPT;

// The snippet of a finding: the new-side text of `line` in the section of
// `file_path` in the diff map, or "" when the diff does not show that line.
std::string snippet_at(const zelvo::base::Value& diff_by_file, const std::string& file_path, std::int64_t line);

// Turns each group into one ConsolidatedFinding.
//
// The first synthesise() call asks the client once (complete) for the Nova
// reply and parses it; every later call reuses that parse. A usable reply
// is a JSON array of merged findings (optionally inside one Markdown code
// fence, or an object holding it under "findings"); each item has the
// finding item's fields (agent_loader::parse_finding_item rules). The list
// is read item by item as a reviewer's findings are (finding_items), with
// the bound on JSON values given when the strategy is made and the nesting
// bound: an item beyond either is rejected, and a reply beyond either
// outside its list is not used.
//
// A Nova item names the group on its file that has a member with the
// item's line_number and category; it rewrites the first such group that no
// earlier item rewrote: the item gives the finding's fields (the group's
// most severe member gives the severity when the item has none), and every
// member is credited in `attribution`. A group that no item names passes
// through: its most severe member (then most confident, then first) gives
// the fields; each other member's issue is appended to the issue and its
// suggestion to the suggestion, each under its reviewer and line ("Also
// raised by maya (security, line 12): ...", "Also suggested by maya (line
// 12): ..."), a text already said only naming its reviewer; another
// member's different code replacement is named as not carried over; and
// every member is credited. So "[]" passes every group through, and a
// reply never drops or moves a finding it does not name.
//
// A reply it cannot use (empty, not JSON, not a list) writes one warning on
// the `nova` channel and every group passes through. The first
// finding_items::kNamedRejections items the parser rejects write one warning
// each (naming the item's position and the reason), and one more warning
// counts the rest; report_unclaimed() does the same for the items that
// named no group. `snippet` is snippet_at(diff_by_file, file, line). The client's
// own errors are passed on (the client is then asked again by the next
// call), and so is memory that runs out (std::bad_alloc), with what the
// reply's reading held freed: as NovaReplyMemoryFailure while the reply is
// asked for and read or one of its items applied.
//
// The strategy reads the caller's diff map in place (a large diff's map is
// not copied): it must outlive the strategy.
class NovaSingleShotStrategy {
 public:
  // `max_reply_values`: the most JSON values held at once outside the
  // reply's list and in any one item (0: no bound).
  NovaSingleShotStrategy(core::ai_client::AIClientPtr ai_client, const zelvo::base::Value& diff_by_file,
                         std::size_t max_reply_values = 0);
  NovaSingleShotStrategy(core::ai_client::AIClientPtr ai_client, zelvo::base::Value&& diff_by_file,
                         std::size_t max_reply_values = 0) = delete;

  models::ConsolidatedFinding synthesise(const FindingGroup& group);
  // The group passed through, as when no Nova item names it, without
  // asking the client. Throws on an empty group.
  models::ConsolidatedFinding pass_through(const FindingGroup& group);
  // One warning for each of the first finding_items::kNamedRejections
  // usable Nova items that no synthesised group claimed, then one that
  // counts the rest.
  void report_unclaimed() const;

 private:
  struct Parsed;
  Parsed& parsed_reply();

  // `out` with its snippet: the text of its line.
  models::ConsolidatedFinding with_snippet(models::ConsolidatedFinding out);

  core::ai_client::AIClientPtr ai_client_;
  const zelvo::base::Value& diff_by_file_;
  std::size_t max_reply_values_;
  std::shared_ptr<Parsed> parsed_;
  // The new-side lines of the file of the latest group: only one file's
  // parse is held at a time, however large the diff.
  std::optional<std::pair<std::string, core::diff_parser::NewSideLines>> snippets_;
};

// Passes every finding through, except that a code replacement identical to
// the reported line (snippet) with a one-line count is dropped as a no-op,
// and a finding whose issue is blank leaves the list.
class NoOpSuggestionDropper : public PostProcessor {
 public:
  NoOpSuggestionDropper() = default;
  std::optional<models::ConsolidatedFinding> process(const models::ConsolidatedFinding& finding) override;
  std::string type_name() const override { return "NoOpSuggestionDropper"; }
};

// Moves findings that cannot become an inline comment (blank file path or
// a line below 1) into the summary sink and out of the list.
class UnanchoredFindingExtractor : public PostProcessor {
 public:
  explicit UnanchoredFindingExtractor(SummarySink summary_sink);
  std::optional<models::ConsolidatedFinding> process(const models::ConsolidatedFinding& finding) override;
  std::string type_name() const override { return "UnanchoredFindingExtractor"; }

 private:
  SummarySink summary_sink_;
};

}  // namespace zelvo_core::comments::consolidator
