/*
 * Builds the JSON schemas for a reviewer's reply once per process and wraps them in the two
 * request-fragment shapes. A function-local static Documents holds every schema, and the four
 * accessors hand out const references to it. The four wrapper functions build a fresh object
 * around a schema on each call. Keys are assigned in the order they serialise, which the tests
 * compare as exact text, so reordering assignments changes the output. The three-state schema
 * reuses the finding item and takes its error codes from ERROR_CODES.
 */
#include "contracts/review_contract.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

namespace zelvo::contracts {
namespace {

using base::Value;

// Keeps the given order, which becomes the order of the enum or required list in the serialised
// text.
Value text_list(std::initializer_list<const char*> items) {
  Value list = Value::array();
  for (const char* s : items) list.push_back(s);
  return list;
}

// Starts an object whose first key is "type", so "type" serialises ahead of any key added later,
// as in {"type": "string", "enum": [...]}.
Value typed(const char* type) {
  Value v = Value::object();
  v["type"] = type;
  return v;
}

// Adds one constraint after "type". The extra value may be a plain string (for "const"), an array
// (for "enum") or a whole schema (for "items").
Value typed_with(const char* type, const char* key, Value extra) {
  Value v = typed(type);
  v[key] = std::move(extra);
  return v;
}

// A closed object schema: type, additionalProperties, properties, required.
Value object_schema(std::initializer_list<std::pair<const char*, Value>> properties,
                    std::initializer_list<const char*> required) {
  Value v = Value::object();
  v["type"] = "object";
  // false closes the object, so a validator rejects any key not listed under properties.
  v["additionalProperties"] = false;
  Value props = Value::object();
  // Properties serialise in the order the caller lists them, not alphabetically.
  for (const auto& [key, schema] : properties) props[key] = schema;
  v["properties"] = std::move(props);
  v["required"] = text_list(required);
  return v;
}

// Holds the four schemas. The constructor fills them in dependency order: finding_item must exist
// before findings_schema and the findings branch embed it.
struct Documents {
  Value finding_item;
  Value findings_schema;
  Value three_state_schema;
  Value drift_aggregate_schema;

  Documents() {
    const Value severity_values = text_list({"high", "medium", "low", "info"});
    const Value category_values =
        text_list({"architecture", "security", "performance", "code-quality"});

    finding_item = object_schema(
        {
            {"file_path", typed("string")},
            {"line_number", typed("integer")},
            {"severity", typed_with("string", "enum", severity_values)},
            {"issue", typed("string")},
            {"suggestion", typed("string")},
            {"confidence", typed("number")},
            {"category", typed_with("string", "enum", category_values)},
            {"code_replacement", typed_with("array", "items", typed("string"))},
            {"replacement_line_count", typed("integer")},
        },
        {"file_path", "line_number", "severity", "issue", "suggestion", "confidence", "category"});

    findings_schema =
        object_schema({{"findings", typed_with("array", "items", finding_item)}}, {"findings"});

    // Built from ERROR_CODES rather than spelled out here, so this enum and is_error_code always
    // agree.
    Value error_codes = Value::array();
    for (std::string_view code : ERROR_CODES) error_codes.push_back(std::string(code));

    const Value findings_branch = object_schema(
        {
            {"status", typed_with("string", "const", "findings")},
            {"findings", typed_with("array", "items", finding_item)},
            {"summary", typed("string")},
        },
        {"status", "findings"});
    const Value clean_branch = object_schema(
        {
            {"status", typed_with("string", "const", "clean")},
            {"summary", typed("string")},
            {"confidence", typed("number")},
        },
        {"status", "summary", "confidence"});
    const Value error_detail = object_schema(
        {
            {"code", typed_with("string", "enum", error_codes)},
            {"message", typed("string")},
            {"iterations_used", typed("integer")},
        },
        {"code", "message"});
    const Value error_branch = object_schema(
        {
            {"status", typed_with("string", "const", "error")},
            {"error", error_detail},
        },
        {"status", "error"});
    // Each branch fixes status with "const", so a reply with status "clean" can only match the
    // clean branch. Because that branch is closed, a clean reply that also carries findings
    // matches no branch.
    three_state_schema = Value::object();
    three_state_schema["anyOf"] = Value::array({findings_branch, clean_branch, error_branch});

    const Value drift_verdict_values = text_list({"aligned", "partial", "contradicts", "unaddressed"});
    const Value intent_quality_values = text_list({"strong", "weak", "missing"});
    const Value drift_ac_item = object_schema(
        {
            {"ac_id", typed("string")},
            {"verdict", typed_with("string", "enum", drift_verdict_values)},
            {"evidence", typed("string")},
        },
        {"ac_id", "verdict", "evidence"});
    // This "type" is an array allowing a number or null, so it is built by hand rather than with
    // typed().
    Value score = Value::object();
    score["type"] = text_list({"number", "null"});
    drift_aggregate_schema = object_schema(
        {
            {"intent_quality", typed_with("string", "enum", intent_quality_values)},
            {"intent_quality_coaching", typed("string")},
            {"na", typed("boolean")},
            {"drift_score", score},
            {"per_ac", typed_with("array", "items", drift_ac_item)},
            {"summary", typed("string")},
        },
        {"intent_quality", "intent_quality_coaching", "na", "drift_score", "per_ac", "summary"});
  }
};

// Built on the first call. The language runs a function-local static's initialisation once, even
// if several threads make the first call at the same time.
const Documents& documents() {
  static const Documents docs;
  return docs;
}

// Assigns the schema into a new object, so editing the result leaves the shared document
// untouched; the independence test checks this.
Value output_config(const Value& schema) {
  Value format = Value::object();
  format["type"] = "json_schema";
  format["schema"] = schema;
  Value v = Value::object();
  v["format"] = std::move(format);
  return v;
}

// "strict" is always true here, and the name is the only field that differs between the findings
// and three-state fragments.
Value response_format(const char* name, const Value& schema) {
  Value inner = Value::object();
  inner["name"] = name;
  inner["strict"] = true;
  inner["schema"] = schema;
  Value v = Value::object();
  v["type"] = "json_schema";
  v["json_schema"] = std::move(inner);
  return v;
}

}  // namespace

// Exact, case-sensitive match against the five codes: "tool_unavailable" gives true, while
// "Tool_Unavailable" and "" give false.
bool is_error_code(std::string_view code) {
  return std::find(ERROR_CODES.begin(), ERROR_CODES.end(), code) != ERROR_CODES.end();
}

const base::Value& FINDING_ITEM() { return documents().finding_item; }
const base::Value& FINDINGS_SCHEMA() { return documents().findings_schema; }
const base::Value& THREE_STATE_SCHEMA() { return documents().three_state_schema; }
const base::Value& DRIFT_AGGREGATE_SCHEMA() { return documents().drift_aggregate_schema; }

base::Value output_config_for_findings() { return output_config(FINDINGS_SCHEMA()); }
base::Value output_config_for_three_state() { return output_config(THREE_STATE_SCHEMA()); }
base::Value openai_response_format_for_findings() {
  return response_format("findings_response", FINDINGS_SCHEMA());
}
base::Value openai_response_format_for_three_state() {
  return response_format("three_state_response", THREE_STATE_SCHEMA());
}

}  // namespace zelvo::contracts
