// zelvo_core.comments._verifier: the Vex verification of code replacements:
// its prompts, its verdict records and how a verdict changes a finding.
//
// Phase 3a builds each Vex job from VexVerifier(nullptr).system_prompt()
// and VexVerifier::build_prompt(file_content, finding). Phase 3c turns each
// verdict file into a VexVerdict (checking the value against
// detail::VALID_VERDICTS and making CorrectedAnchor, which rejects bad
// values with base::ValueError), drops an anchor farther than
// VEX_CORRECTION_MAX_DELTA lines from the reported line, and applies the
// verdict with VexVerifyPostProcessor::apply_verdict(finding, verdict,
// diff map).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "core/ai_client.h"
#include "core/models.h"

namespace zelvo_core::comments::verifier {

inline constexpr const char* MODULE = "zelvo_core.comments._verifier";
void bind();

// The largest distance, in lines, between a corrected anchor and the
// finding's reported line that is accepted.
inline constexpr std::int64_t VEX_CORRECTION_MAX_DELTA = 5;

namespace detail {
// "apply", "drop_cr_keep_prose", "reject_finding".
const std::vector<std::string>& VALID_VERDICTS();
bool is_valid_verdict(std::string_view verdict);
}  // namespace detail

// Where the replacement really belongs.
class CorrectedAnchor {
 public:
  // Throws base::ValueError when line < 1 or replacement_line_count < 1.
  CorrectedAnchor(std::int64_t line, std::int64_t replacement_line_count);
  std::int64_t line() const { return line_; }
  std::int64_t replacement_line_count() const { return replacement_line_count_; }
  bool operator==(const CorrectedAnchor&) const = default;

 private:
  std::int64_t line_;
  std::int64_t replacement_line_count_;
};

struct VexVerdict {
  std::string verdict;
  std::string reason;
  std::optional<CorrectedAnchor> corrected_anchor;

  bool operator==(const VexVerdict&) const = default;
};

extern const std::string_view VEX_SYSTEM_PROMPT;

class VexVerifier {
 public:
  // The client may be empty: the pipeline uses the verifier for its prompts.
  explicit VexVerifier(core::ai_client::AIClientPtr ai_client);
  // The system prompt of every Vex request (VEX_SYSTEM_PROMPT).
  const std::string& system_prompt() const { return system_prompt_; }
  // The user prompt for one finding: the finding, its proposed replacement,
  // the numbered file lines around it and the verdict reply contract.
  static std::string build_prompt(const std::string& file_content,
                                  const models::ConsolidatedFinding& finding);

 private:
  core::ai_client::AIClientPtr ai_client_;
  std::string system_prompt_;
};

class VexVerifyPostProcessor {
 public:
  // What a verdict does to a finding:
  //   "apply": the finding stays; a corrected anchor moves line_number and
  //            replacement_line_count to the anchor's values;
  //   "drop_cr_keep_prose": the code replacement is removed
  //            (replacement_line_count back to 1); a corrected anchor
  //            still moves line_number;
  //   "reject_finding": nothing (the finding is removed).
  // A finding that moves takes the snippet of its new line from
  // `diff_by_file` (consolidator::snippet_at; "" when the diff does not show
  // that line), so that no later stage compares with the old line.
  // Throws base::ValueError for a verdict outside detail::VALID_VERDICTS.
  static std::optional<models::ConsolidatedFinding> apply_verdict(
      const models::ConsolidatedFinding& finding, const VexVerdict& verdict,
      const zelvo::base::Value& diff_by_file = zelvo::base::Value::object());
};

}  // namespace zelvo_core::comments::verifier
