// zelvo_core.core.drift_pass: the intent-drift check of a change against its
// declared acceptance criteria.
//
// `prepare` writes the drift job from DRIFT_SYSTEM_PROMPT and
// DriftPass::build_user_prompt(DriftPass::assemble_diff(kept changes),
// trimmed criteria). Phase 3c makes DriftPass(client) with a local client
// whose complete() returns the drift fork's reply, calls
// analyze({}, criteria) and hands the result to
// summary_builder::render_drift_block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai_client.h"
#include "core/diff_parser.h"
#include "core/models.h"

namespace zelvo_core::core::drift_pass {

inline constexpr const char* MODULE = "zelvo_core.core.drift_pass";
void bind();

extern const std::string_view DRIFT_SYSTEM_PROMPT;

// The verdict on one acceptance criterion.
struct AcVerdict {
  std::string ac_id;
  std::string verdict;  // "aligned", "partial", "contradicts" or "unaddressed"
  std::string evidence;

  bool operator==(const AcVerdict&) const = default;
};

struct DriftResult {
  std::string intent_quality;  // "strong", "weak" or "missing"
  std::string intent_quality_coaching;
  bool na = false;                    // true: drift was not assessed
  std::optional<double> drift_score;  // 0 (no drift) .. 1; nothing when N/A
  std::vector<AcVerdict> per_ac;
  std::string summary;

  bool operator==(const DriftResult&) const = default;
};

class DriftPass {
 public:
  explicit DriftPass(ai_client::AIClientPtr ai_client);

  // The diff as the drift check reads it (agent_loader::build_diff_text form).
  static std::string assemble_diff(const std::vector<diff_parser::FileChange>& changes);
  // The drift request: the criteria, the diff and the reply contract.
  static std::string build_user_prompt(std::string_view diff_text, std::string_view criteria);

  // Blank criteria: an N/A result (intent_quality "missing", na true, no
  // score), without asking the client. Otherwise asks the client once and
  // parses its reply: one JSON object (optionally inside one Markdown code
  // fence) with intent_quality, intent_quality_coaching, na, drift_score
  // (a number from 0 to 1, or null), per_ac (objects with ac_id, verdict,
  // evidence) and summary. Throws base::ValueError, naming the fault, for a
  // reply it cannot use; passes on the client's own errors. `findings` are
  // listed in the request as context.
  DriftResult analyze(const std::vector<comments::models::ConsolidatedFinding>& findings,
                      std::string_view criteria);

  // The reply parser behind analyze (exposed for tests).
  static DriftResult parse_reply(std::string_view reply);

 private:
  ai_client::AIClientPtr ai_client_;
};

}  // namespace zelvo_core::core::drift_pass
