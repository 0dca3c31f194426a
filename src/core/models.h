// zelvo_core.comments.models: the records of a consolidated finding, of one
// agent's share in it, and of one agent's finding on its way to grouping.
//
// The pipeline writes each ConsolidatedFinding into the snapshot file under
// its twelve field names and rebuilds it from there (Attribution::from_mapping
// rejects unknown keys the way a keyword constructor would); the findings
// listing reads file_path, line_number, severity, issue, suggestion,
// code_replacement, replacement_line_count and attribution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace zelvo_core::comments::models {

inline constexpr const char* MODULE = "zelvo_core.comments.models";
void bind();

struct Attribution {
  std::string agent_name;
  std::string category;

  // Builds one from a JSON object whose keys are exactly the field names.
  // Throws base::TypeError for a key that is not a field ("Attribution got an
  // unexpected keyword argument 'x'"), a missing field or a value that is
  // not a text.
  static Attribution from_mapping(const zelvo::base::Value& mapping);

  bool operator==(const Attribution&) const = default;
};

struct ConsolidatedFinding {
  std::string file_path;
  std::int64_t line_number = 0;
  std::string severity;
  std::string issue;
  std::string suggestion;
  double confidence = 0.0;
  std::string category;
  std::vector<Attribution> attribution;
  // The replacement lines; absent when the finding proposes no code.
  std::optional<std::vector<std::string>> code_replacement;
  std::int64_t replacement_line_count = 1;
  std::string snippet;               // the reported line's text, when known
  std::string group_type = "singleton";

  bool operator==(const ConsolidatedFinding&) const = default;
};

// One agent's finding, as the grouping strategy takes it
// (pipeline::air_to_agent_finding makes it from a parsed review record).
struct AgentFinding {
  std::string agent_name;
  std::string file_path;
  std::int64_t line_number = 0;
  std::string severity;
  std::string category;
  std::string issue;
  std::string suggestion;
  double confidence = 0.0;
  std::optional<std::vector<std::string>> code_replacement;
  std::int64_t replacement_line_count = 1;

  bool operator==(const AgentFinding&) const = default;
};

// Severity rank for ordering: high 0, medium 1, low 2, info 3, anything else 4.
int severity_rank(std::string_view severity);

namespace detail {
// Copies what a finding says (line, severity, category, issue, suggestion,
// confidence and proposed code) from one finding record to another: a parsed
// review record, an AgentFinding or a ConsolidatedFinding.
template <class To, class From>
void copy_finding_content(To& to, const From& from) {
  to.line_number = from.line_number;
  to.severity = from.severity;
  to.category = from.category;
  to.issue = from.issue;
  to.suggestion = from.suggestion;
  to.confidence = from.confidence;
  to.code_replacement = from.code_replacement;
  to.replacement_line_count = from.replacement_line_count;
}
}  // namespace detail

}  // namespace zelvo_core::comments::models
