// Result types of inline positioning and the diff-line classifier.
// (Declared here so that callers can be written against them; the
// implementation lives in anchor_mapper.cc.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::contracts {

enum class PositionStatus { ANCHORED, CONTEXT_LINE, REMOVED_LINE, OUT_OF_HUNK };

// "anchored", "context_line", "removed_line", "out_of_hunk".
std::string_view status_value(PositionStatus s);
// "PositionStatus.ANCHORED" and so on: how a status shows in a message.
std::string status_text(PositionStatus s);

struct PositionResult {
  std::string file_path;
  std::optional<std::int64_t> start_line;  // set only when anchored
  std::optional<std::int64_t> end_line;    // set only when anchored
  PositionStatus status;
  std::string reason;
};

// Classifies `reported_line` (a new-file line) against one file's unified
// diff section.
PositionResult calculate(std::string_view diff_snippet, std::int64_t reported_line,
                         std::string_view file_path, std::int64_t replacement_line_count = 1);

}  // namespace zelvo::contracts
