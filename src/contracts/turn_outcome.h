// Classifies what one reviewer turn left behind (its final text, the stop
// reason and the tool-loop counters) into findings, clean or error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/value.h"

namespace zelvo::contracts {

// An immutable classified outcome: state "findings", "clean" or "error" and
// the payload object it owns.
class TurnOutcome {
 public:
  // Built as given, without any check.
  TurnOutcome(std::string state, base::Value payload)
      : state_(std::move(state)), payload_(std::move(payload)) {}

  static TurnOutcome findings(base::Value payload);
  static TurnOutcome clean(base::Value payload);
  // Payload {"status": "error", "error": {"code", "message"[, "iterations_used"]}}.
  // A code outside ERROR_CODES becomes "internal_error" and the message gets
  // " (original code: '<code>')" appended.
  static TurnOutcome error(std::string_view code, std::string_view message,
                           std::optional<std::int64_t> iterations_used = std::nullopt);

  const std::string& state() const { return state_; }
  const base::Value& payload() const { return payload_; }

  // Equal states and equal payloads; mappings compare member by member,
  // whatever their key order.
  bool operator==(const TurnOutcome& other) const;

 private:
  std::string state_;
  base::Value payload_;
};

// The inputs of one classification, passed by name:
//   classify_turn_outcome({.raw_text = text, .stop_reason = "end_turn",
//                          .iterations_used = 1, .max_iterations = 1,
//                          .hit_iteration_cap = false});
struct TurnInputs {
  std::string_view raw_text;
  std::optional<std::string_view> stop_reason;
  std::int64_t iterations_used;
  std::int64_t max_iterations;  // accepted, not used
  bool hit_iteration_cap;
};

// Never throws for what the text holds; memory that runs out while it is
// read is thrown (std::bad_alloc), never taken for bad text.
TurnOutcome classify_turn_outcome(const TurnInputs& inputs);

// A reply text as the classifier parses it: trimmed; a first line opening
// with "```" dropped, then a last line ending with "```" dropped; trimmed
// again. Other replies that wrap one JSON value (a Vex verdict) are read
// the same way.
std::string_view strip_markdown_fence(std::string_view text);

}  // namespace zelvo::contracts
