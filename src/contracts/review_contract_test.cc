/*
 * Checks the reply contract by comparing each document's single-line serialisation against
 * hand-written text, so any change to keys, key order or enum values fails here. The expected
 * strings are assembled from shared pieces, the same way the builders embed the finding item.
 * Other tests check each wrapper's shape, that wrapper results are independent of one another and
 * of the shared documents, and that the error-code list is closed and matched exactly.
 */
#include "contracts/review_contract.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace zelvo::contracts {
namespace {

using base::json_dumps_line;

// The separators must match json_dumps_line output exactly: ", " between members and ": " after
// each key.
const std::string kFindingItem =
    R"({"type": "object", "additionalProperties": false, "properties": {"file_path": {"type": "string"}, )"
    R"("line_number": {"type": "integer"}, "severity": {"type": "string", "enum": ["high", "medium", "low", "info"]}, )"
    R"("issue": {"type": "string"}, "suggestion": {"type": "string"}, "confidence": {"type": "number"}, )"
    R"("category": {"type": "string", "enum": ["architecture", "security", "performance", "code-quality"]}, )"
    R"("code_replacement": {"type": "array", "items": {"type": "string"}}, "replacement_line_count": {"type": "integer"}}, )"
    R"("required": ["file_path", "line_number", "severity", "issue", "suggestion", "confidence", "category"]})";

// The item text is concatenated into both the findings schema and the findings branch, mirroring
// how the builder embeds one finding_item in both.
const std::string kFindingsSchema =
    R"({"type": "object", "additionalProperties": false, "properties": {"findings": {"type": "array", "items": )" +
    kFindingItem + R"(}}, "required": ["findings"]})";

const std::string kFindingsBranch =
    R"({"type": "object", "additionalProperties": false, "properties": {"status": {"type": "string", "const": "findings"}, )"
    R"("findings": {"type": "array", "items": )" +
    kFindingItem + R"(}, "summary": {"type": "string"}}, "required": ["status", "findings"]})";

const std::string kCleanBranch =
    R"({"type": "object", "additionalProperties": false, "properties": {"status": {"type": "string", "const": "clean"}, )"
    R"("summary": {"type": "string"}, "confidence": {"type": "number"}}, "required": ["status", "summary", "confidence"]})";

// The enum must list ERROR_CODES in their declared order, because the builder copies that array
// element by element.
const std::string kErrorBranch =
    R"({"type": "object", "additionalProperties": false, "properties": {"status": {"type": "string", "const": "error"}, )"
    R"("error": {"type": "object", "additionalProperties": false, "properties": {"code": {"type": "string", "enum": )"
    R"(["max_iterations_no_verdict", "invalid_response_schema", "tool_unavailable", "model_refusal", "internal_error"]}, )"
    R"("message": {"type": "string"}, "iterations_used": {"type": "integer"}}, "required": ["code", "message"]}}, )"
    R"("required": ["status", "error"]})";

// The branches appear in the order findings, clean, error, which is the order the anyOf array is
// built in.
const std::string kThreeState = "{\"anyOf\": [" + kFindingsBranch + ", " + kCleanBranch + ", " + kErrorBranch + "]}";

// drift_score is the one property whose "type" is an array, allowing a number or null.
const std::string kDriftAggregate =
    R"({"type": "object", "additionalProperties": false, "properties": {"intent_quality": {"type": "string", "enum": )"
    R"(["strong", "weak", "missing"]}, "intent_quality_coaching": {"type": "string"}, "na": {"type": "boolean"}, )"
    R"("drift_score": {"type": ["number", "null"]}, "per_ac": {"type": "array", "items": {"type": "object", )"
    R"("additionalProperties": false, "properties": {"ac_id": {"type": "string"}, "verdict": {"type": "string", )"
    R"("enum": ["aligned", "partial", "contradicts", "unaddressed"]}, "evidence": {"type": "string"}}, )"
    R"("required": ["ac_id", "verdict", "evidence"]}}, "summary": {"type": "string"}}, )"
    R"("required": ["intent_quality", "intent_quality_coaching", "na", "drift_score", "per_ac", "summary"]})";

TEST(ReviewContract, DocumentsSerialiseInTheirFixedKeyOrder) {
  EXPECT_EQ(json_dumps_line(FINDING_ITEM()), kFindingItem);
  EXPECT_EQ(json_dumps_line(FINDINGS_SCHEMA()), kFindingsSchema);
  EXPECT_EQ(json_dumps_line(THREE_STATE_SCHEMA()), kThreeState);
  EXPECT_EQ(json_dumps_line(DRIFT_AGGREGATE_SCHEMA()), kDriftAggregate);
}

TEST(ReviewContract, WrappersHaveTheirShapeAndCarryTheSchemas) {
  EXPECT_EQ(json_dumps_line(output_config_for_findings()),
            R"({"format": {"type": "json_schema", "schema": )" + kFindingsSchema + "}}");
  EXPECT_EQ(json_dumps_line(output_config_for_three_state()),
            R"({"format": {"type": "json_schema", "schema": )" + kThreeState + "}}");
  EXPECT_EQ(json_dumps_line(openai_response_format_for_findings()),
            R"({"type": "json_schema", "json_schema": {"name": "findings_response", "strict": true, "schema": )" +
                kFindingsSchema + "}}");
  EXPECT_EQ(json_dumps_line(openai_response_format_for_three_state()),
            R"({"type": "json_schema", "json_schema": {"name": "three_state_response", "strict": true, "schema": )" +
                kThreeState + "}}");
}

// Changes one wrapper result both inside its embedded schema and at its top level. It then checks
// that a second result, a fresh call and the shared document all keep their text, which fails if a
// wrapper shares storage with the static documents.
TEST(ReviewContract, EveryWrapperCallIsAnIndependentCopy) {
  using Wrapper = base::Value (*)();
  struct Case {
    Wrapper wrap;
    const base::Value& (*doc)();
    const char* schema_pointer;
  };
  const Case cases[] = {
      {&output_config_for_findings, &FINDINGS_SCHEMA, "/format/schema"},
      {&output_config_for_three_state, &THREE_STATE_SCHEMA, "/format/schema"},
      {&openai_response_format_for_findings, &FINDINGS_SCHEMA, "/json_schema/schema"},
      {&openai_response_format_for_three_state, &THREE_STATE_SCHEMA, "/json_schema/schema"},
  };
  for (const Case& c : cases) {
    // Captured before any wrapping, so a change leaking into the static document shows up in the
    // final comparison.
    const std::string before = json_dumps_line(c.doc());
    base::Value first = c.wrap();
    const base::Value second = c.wrap();
    ASSERT_EQ(first, second);
    // The embedded schema sits at different paths in the two fragment shapes, so each case carries
    // its own pointer.
    const base::Value::json_pointer ptr(c.schema_pointer);
    first[ptr]["x-cache"] = true;
    first["extra"] = 1;
    EXPECT_NE(first, second);
    // A fresh call must still match the untouched second result, proving the change did not reach
    // anything later calls read from.
    EXPECT_EQ(json_dumps_line(c.wrap()), json_dumps_line(second));
    EXPECT_EQ(json_dumps_line(c.doc()), before);
  }
}

// Checks case and the empty string because is_error_code does an exact comparison, not a
// case-insensitive or prefix match.
TEST(ReviewContract, ErrorCodesAreTheClosedList) {
  EXPECT_EQ(ERROR_CODES.size(), 5u);
  EXPECT_TRUE(is_error_code("tool_unavailable"));
  EXPECT_FALSE(is_error_code("Tool_Unavailable"));
  EXPECT_FALSE(is_error_code(""));
}

}  // namespace
}  // namespace zelvo::contracts
