/*
 * Tests the turn classifier through a table of reply texts, each run through classify with a fixed
 * iterations_used of 4. Each result's state and payload are compared with the expected values; the
 * payload is compared as one-line JSON text built by err or written out literally. Further tests
 * check that max_iterations changes nothing and that thousands of random texts never make the
 * classifier throw. They also check that TurnOutcome::error maps unknown codes to internal_error,
 * and that outcome equality ignores key order in objects but not the order of array elements.
 */
#include "contracts/turn_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "base/json.h"

namespace zelvo::contracts {
namespace {

// Errors made by classify_turn_outcome itself carry this count of 4. Schema errors from the branch
// handlers do not, which is why their cases pass with_count false to err.
TurnOutcome classify(std::string_view text, std::optional<std::string_view> stop = "end_turn",
                     bool cap = false, std::int64_t max_iterations = 1) {
  return classify_turn_outcome({.raw_text = text,
                                .stop_reason = stop,
                                .iterations_used = 4,
                                .max_iterations = max_iterations,
                                .hit_iteration_cap = cap});
}

// Members are added in the same order as in TurnOutcome::error. The expected payload is compared
// as serialized text, so member order has to match.
std::string err(std::string_view code, std::string_view message, bool with_count) {
  base::Value e = base::Value::object();
  e["code"] = std::string(code);
  e["message"] = std::string(message);
  if (with_count) e["iterations_used"] = 4;
  base::Value p = base::Value::object();
  p["status"] = "error";
  p["error"] = e;
  return base::json_dumps_line(p);
}

// Must match, character for character, the message classify_turn_outcome gives when the text has
// no usable status.
const char* const kNoStatus = "response was empty, not JSON, or missing the 'status' discriminator";
// The handler statuses in sorted order, as unknown_status_message lists them.
const char* const kKnown = " is not one of ['clean', 'error', 'findings']";

// One table row: the reply text, stop reason and cap flag going in, and the expected state and
// payload text coming out.
struct OutcomeCase {
  const char* name;
  std::string text;
  std::optional<std::string_view> stop;
  bool cap;
  std::string state;
  std::string payload;  // one-line JSON of the expected payload
};

// Wraps leaf in depth brackets on each side; for example, deep(2, "1") is "[[1]]".
std::string deep(int depth, const std::string& leaf) {
  return std::string(depth, '[') + leaf + std::string(depth, ']');
}

// The cases cover refusal handling, texts without a status, fence handling, unknown statuses, and
// the checks made by each of the three branch handlers.
TEST(ClassifyTurnOutcome, Table) {
  // A valid findings reply. When a case expects the text to pass, it is also the expected payload.
  const std::string findings = R"({"status": "findings", "findings": [{"x": 1}]})";
  // A valid clean reply, reused inside the fenced cases and the cap case.
  const std::string clean = R"({"status": "clean", "summary": "ok", "confidence": 0.9})";
  const OutcomeCase cases[] = {
      // Refusal wins before any parsing; only the exact word counts.
      {"refusal", findings, "refusal", false, "error", err("model_refusal", "model returned stop_reason=refusal", true)},
      {"refusal_case", findings, "Refusal", false, "findings", findings},
      {"no_stop_reason", findings, std::nullopt, false, "findings", findings},
      // Nothing usable: never an inferred clean.
      {"empty", "", "end_turn", false, "error", err("invalid_response_schema", kNoStatus, true)},
      {"white_space", " \n\t\r\n ", "end_turn", false, "error", err("invalid_response_schema", kNoStatus, true)},
      {"prose", "All good, nothing to flag.", "end_turn", false, "error", err("invalid_response_schema", kNoStatus, true)},
      {"bare_array", R"([{"file_path": "a"}])", "end_turn", false, "error", err("invalid_response_schema", kNoStatus, true)},
      {"no_status", R"({"findings": []})", "end_turn", false, "error", err("invalid_response_schema", kNoStatus, true)},
      {"invalid_utf8", "{\"status\": \"clean\xff\"}", "end_turn", false, "error", err("invalid_response_schema", kNoStatus, true)},
      {"cap_no_status", "", "end_turn", true, "error",
       err("max_iterations_no_verdict", "tool loop ran out of iterations before the model emitted a structured verdict", true)},
      {"cap_but_clean", clean, "end_turn", true, "clean", clean},
      // Nesting beyond the reader's cap is malformed, never a crash.
      {"deep_array", deep(100000, ""), "end_turn", false, "error", err("invalid_response_schema", kNoStatus, true)},
      {"deep_status", R"({"status": )" + deep(600, "1") + "}", "end_turn", false, "error",
       err("invalid_response_schema", kNoStatus, true)},
      // Fences.
      {"fence_lang", "```json\n" + clean + "\n```", "end_turn", false, "clean", clean},
      {"fence_crlf", "```json\r\n" + clean + "\r\n```\r\n", "end_turn", false, "clean", clean},
      {"fence_plain_padded", "  \n```\n" + clean + "\n```  \n", "end_turn", false, "clean", clean},
      {"fence_then_prose", "```json\n" + clean + "\n``` hope this helps", "end_turn", false, "error",
       err("invalid_response_schema", kNoStatus, true)},
      {"fence_not_first", "Here:\n```json\n" + clean + "\n```", "end_turn", false, "error",
       err("invalid_response_schema", kNoStatus, true)},
      {"fence_only", "```json", "end_turn", false, "error", err("invalid_response_schema", kNoStatus, true)},
      // Unknown statuses, shown in quoted form.
      {"status_case", R"({"status": "Findings", "findings": []})", "end_turn", false, "error",
       err("invalid_response_schema", std::string("response.status='Findings'") + kKnown, true)},
      {"status_null", R"({"status": null})", "end_turn", false, "error",
       err("invalid_response_schema", std::string("response.status=None") + kKnown, true)},
      {"status_number", R"({"status": 3})", "end_turn", false, "error",
       err("invalid_response_schema", std::string("response.status=3") + kKnown, true)},
      {"status_list", R"({"status": [1, "a", true]})", "end_turn", false, "error",
       err("invalid_response_schema", std::string("response.status=[1, 'a', True]") + kKnown, true)},
      {"status_object", R"({"status": {"a": false}})", "end_turn", false, "error",
       err("invalid_response_schema", std::string("response.status={'a': False}") + kKnown, true)},
      // Findings branch.
      {"findings_empty", R"({"status": "findings", "findings": []})", "end_turn", false, "findings",
       R"({"status": "findings", "findings": []})"},
      {"findings_extra_keys_kept", R"({"summary": 1, "status": "findings", "confidence": "x", "findings": [2]})",
       "end_turn", false, "findings", R"({"summary": 1, "status": "findings", "confidence": "x", "findings": [2]})"},
      {"findings_missing", R"({"status": "findings"})", "end_turn", false, "error",
       err("invalid_response_schema", "response carries status=findings but no findings array \xE2\x80\x94 the schema requires both", false)},
      {"findings_not_list", R"({"status": "findings", "findings": null})", "end_turn", false, "error",
       err("invalid_response_schema", "response carries status=findings but no findings array \xE2\x80\x94 the schema requires both", false)},
      {"findings_and_error", R"({"status": "findings", "findings": [], "error": null})", "end_turn", false, "error",
       err("invalid_response_schema", "response carries both status=findings and an error block; the three-state contract is exclusive", false)},
      // Clean branch.
      {"clean_bounds_unchecked", R"({"status": "clean", "summary": "s", "confidence": -1})", "end_turn", false, "clean",
       R"({"status": "clean", "summary": "s", "confidence": -1})"},
      {"clean_blank_summary", R"({"status": "clean", "summary": "   ", "confidence": 1})", "end_turn", false, "error",
       err("invalid_response_schema", "status=clean response missing required 'summary' field; a bare clean is indistinguishable from a silent bail-out", false)},
      {"clean_bool_confidence", R"({"status": "clean", "summary": "s", "confidence": true})", "end_turn", false, "error",
       err("invalid_response_schema", "status=clean response missing required numeric 'confidence' field", false)},
      {"clean_text_confidence", R"({"status": "clean", "summary": "s", "confidence": "0.9"})", "end_turn", false, "error",
       err("invalid_response_schema", "status=clean response missing required numeric 'confidence' field", false)},
      {"clean_other_branch", R"({"status": "clean", "summary": "s", "confidence": 7, "findings": []})", "end_turn", false, "error",
       err("invalid_response_schema", "status=clean response carries other branch fields", false)},
      // Error branch.
      {"error_not_object", R"({"status": "error", "error": "boom"})", "end_turn", false, "error",
       err("invalid_response_schema", "status=error response missing required 'error' object", false)},
      {"error_code_number", R"({"status": "error", "error": {"code": 5, "message": "m"}})", "end_turn", false, "error",
       err("invalid_response_schema", "error.code must be a string from the closed set", false)},
      {"error_known_code", R"({"status": "error", "error": {"code": "tool_unavailable", "message": "no grep", "iterations_used": 0, "x": 1}, "y": 2})",
       "end_turn", false, "error",
       R"({"status": "error", "error": {"code": "tool_unavailable", "message": "no grep", "iterations_used": 0}})"},
      {"error_unknown_code", R"({"status": "error", "error": {"code": "weird", "message": "boom", "iterations_used": 3}})",
       "end_turn", false, "error",
       R"j({"status": "error", "error": {"code": "internal_error", "message": "boom (original code: 'weird')", "iterations_used": 3}})j"},
      {"error_unknown_code_no_message", R"({"status": "error", "error": {"code": "weird"}})", "end_turn", false, "error",
       R"j({"status": "error", "error": {"code": "internal_error", "message": " (original code: 'weird')"}})j"},
      {"error_message_falsy", R"({"status": "error", "error": {"code": "internal_error", "message": 0}})", "end_turn", false, "error",
       R"({"status": "error", "error": {"code": "internal_error", "message": ""}})"},
      {"error_message_null", R"({"status": "error", "error": {"code": "internal_error", "message": null}})", "end_turn", false, "error",
       R"({"status": "error", "error": {"code": "internal_error", "message": ""}})"},
      {"error_message_list", R"({"status": "error", "error": {"code": "internal_error", "message": ["a", null]}})", "end_turn", false, "error",
       R"({"status": "error", "error": {"code": "internal_error", "message": "['a', None]"}})"},
      {"error_count_float", R"({"status": "error", "error": {"code": "internal_error", "message": "m", "iterations_used": 2.0}})", "end_turn", false, "error",
       R"({"status": "error", "error": {"code": "internal_error", "message": "m"}})"},
      {"error_count_text", R"({"status": "error", "error": {"code": "internal_error", "message": "m", "iterations_used": "3"}})", "end_turn", false, "error",
       R"({"status": "error", "error": {"code": "internal_error", "message": "m"}})"},
      {"error_count_bool", R"({"status": "error", "error": {"code": "internal_error", "message": "m", "iterations_used": true}})", "end_turn", false, "error",
       R"({"status": "error", "error": {"code": "internal_error", "message": "m"}})"},
  };
  // SCOPED_TRACE prints the case name next to any failure in the loop body.
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // TurnOutcome has no default constructor, so a placeholder is built first and then replaced
    // inside ASSERT_NO_THROW.
    TurnOutcome out = TurnOutcome("", base::Value());
    ASSERT_NO_THROW(out = classify(c.text, c.stop, c.cap));
    EXPECT_EQ(out.state(), c.state);
    // The payload is compared as serialized text, so member order in the expected text matters
    // here, unlike with TurnOutcome equality.
    EXPECT_EQ(base::json_dumps_line(out.payload()), c.payload);
  }
}

// The cases are empty text and an unknown status, both of which lead to error outcomes. The
// results for 1 and 99 must compare equal.
TEST(ClassifyTurnOutcome, MaxIterationsChangesNothing) {
  for (std::string_view text : {std::string_view(""), std::string_view(R"({"status": "x"})")}) {
    EXPECT_EQ(classify(text, "end_turn", false, 1), classify(text, "end_turn", false, 99));
  }
}

TEST(ClassifyTurnOutcome, NeverThrowsOnArbitraryText) {
  // A fixed seed makes every run try the same texts.
  std::mt19937 rng(1234);
  // The alphabet mixes JSON punctuation, digits, fence backticks, letters from literals and
  // keywords, and bytes that are not valid UTF-8 on their own.
  const std::string alphabet = "{}[]\":,` \n\r\\0123456789.-+eEtrufalsnx\x80\xff\xe2\x80\x94status";
  // The seeds are: empty text, an error reply whose message holds a number too large for a double,
  // and a fenced clean reply that lacks its required fields.
  const std::string seeds[] = {"", R"({"status": "error", "error": {"code": "c", "message": {"a": [1e400]}}})",
                               "```json\n{\"status\": \"clean\"}\n```"};
  for (int i = 0; i < 3000; ++i) {
    std::string text = seeds[i % 3];
    // Between 0 and 11 random single-character insertions are made for each text.
    const int edits = static_cast<int>(rng() % 12);
    for (int e = 0; e < edits; ++e) {
      // The position ranges from 0 to the text's size inclusive, so characters can also be
      // appended at the end.
      const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      text.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
    // The stop reason is absent on every seventh iteration, and the cap flag is set on even
    // iterations.
    EXPECT_NO_THROW(classify(text, i % 7 == 0 ? std::optional<std::string_view>() : "end_turn", i % 2 == 0));
  }
}

// Code matching is case-sensitive, so "Model_Refusal" is not the known code. A count of 0 is still
// written, because the optional holds a value.
TEST(TurnOutcomeError, UnknownCodeIsInternalErrorWithTheOriginalQuoted) {
  const TurnOutcome a = TurnOutcome::error("Model_Refusal", "", 0);
  EXPECT_EQ(base::json_dumps_line(a.payload()),
            R"j({"status": "error", "error": {"code": "internal_error", "message": " (original code: 'Model_Refusal')", "iterations_used": 0}})j");
  const TurnOutcome b = TurnOutcome::error("model_refusal", "m");
  EXPECT_EQ(base::json_dumps_line(b.payload()), R"({"status": "error", "error": {"code": "model_refusal", "message": "m"}})");
  // Two separately built outcomes with the same code and message compare equal.
  EXPECT_EQ(b, TurnOutcome::error("model_refusal", "m"));
}

// Objects nested inside arrays also compare without regard to key order. A different state, a
// reordered array or a missing member each make two outcomes unequal.
TEST(TurnOutcomeEquality, PayloadMappingsCompareWhateverTheirKeyOrder) {
  const base::Value a = base::Value::parse(R"({"status": "clean", "summary": "s", "confidence": 1, "x": {"p": [1, {"q": 2, "r": 3}]}})");
  const base::Value b = base::Value::parse(R"({"x": {"p": [1, {"r": 3, "q": 2}]}, "confidence": 1, "summary": "s", "status": "clean"})");
  EXPECT_EQ(TurnOutcome::clean(a), TurnOutcome::clean(b));
  EXPECT_NE(TurnOutcome::clean(a), TurnOutcome::findings(a));
  const base::Value c = base::Value::parse(R"({"status": "clean", "summary": "s", "confidence": 1, "x": {"p": [{"q": 2, "r": 3}, 1]}})");
  EXPECT_NE(TurnOutcome::clean(a), TurnOutcome::clean(c));  // lists keep their order
  const base::Value d = base::Value::parse(R"({"status": "clean", "summary": "s", "confidence": 1})");
  EXPECT_NE(TurnOutcome::clean(a), TurnOutcome::clean(d));
}

}  // namespace
}  // namespace zelvo::contracts
