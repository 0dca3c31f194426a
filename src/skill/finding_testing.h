// A consolidated finding with every field set, for the tests of the
// snapshot record and of the Vex jobs built from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"

namespace zelvo::skill::testing {

// A high-severity security finding of leo's on `file` at `line`, with
// `replacement` as its code replacement when one is given.
inline zelvo_core::comments::models::ConsolidatedFinding sample_finding(
    const std::string& file, std::int64_t line, std::optional<std::vector<std::string>> replacement = std::nullopt) {
  zelvo_core::comments::models::ConsolidatedFinding f;
  f.file_path = file;
  f.line_number = line;
  f.severity = "high";
  f.issue = "Issue on " + file;
  f.suggestion = "Fix it";
  f.confidence = 0.9;
  f.category = "security";
  f.attribution = {{"leo", "security"}};
  f.code_replacement = std::move(replacement);
  f.replacement_line_count = 1;
  f.snippet = "x = 1";
  f.group_type = "singleton";
  return f;
}

}  // namespace zelvo::skill::testing
