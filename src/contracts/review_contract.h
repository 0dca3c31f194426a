// The JSON contract of a reviewer's reply: schema documents (key order fixed,
// as they serialise), the closed error codes, and the structured-output
// request fragments built from them.
#pragma once

#include <array>
#include <string_view>

#include "base/value.h"

namespace zelvo::contracts {

inline constexpr std::array<std::string_view, 5> ERROR_CODES{
    "max_iterations_no_verdict", "invalid_response_schema", "tool_unavailable", "model_refusal",
    "internal_error"};

bool is_error_code(std::string_view code);

// The documents, built once per process on first use and never changed.
const base::Value& FINDING_ITEM();
const base::Value& FINDINGS_SCHEMA();
const base::Value& THREE_STATE_SCHEMA();
const base::Value& DRIFT_AGGREGATE_SCHEMA();

// Request fragments; every call returns a new value owned by the caller.
// {"format": {"type": "json_schema", "schema": ...}} for the Anthropic
// Messages API's output_config.
base::Value output_config_for_findings();
base::Value output_config_for_three_state();
// {"type": "json_schema", "json_schema": {"name", "strict": true, "schema"}}
// for an OpenAI-style response_format.
base::Value openai_response_format_for_findings();
base::Value openai_response_format_for_three_state();

}  // namespace zelvo::contracts
