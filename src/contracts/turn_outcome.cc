/*
 * Classifies the final text of one reviewer turn into a TurnOutcome in one of three states:
 * findings, clean or error. classify_turn_outcome first checks the stop reason for a refusal, then
 * strips one code fence and parses the text as a JSON object. It dispatches on the "status" member
 * through kBranchHandlers to a handler that checks that branch's fields. Each failure along the
 * way becomes an error outcome built by TurnOutcome::error, which turns any code outside the
 * closed set into internal_error. Equality of outcomes compares JSON objects member by member,
 * whatever their key order.
 */
#include "contracts/turn_outcome.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "contracts/review_contract.h"

namespace zelvo::contracts {
namespace {

using base::Value;

// Three backticks; a line that starts or ends with this marks a fence.
constexpr std::string_view kFence = "```";

}  // namespace

// Removes one Markdown code fence around the whole text.
std::string_view strip_markdown_fence(std::string_view text) {
  // Trace for "```json\r\n{..}\r\n```\r\n": the first strip removes the trailing "\r\n". The whole
  // "```json\r\n" line is then cut at its '\n', and the last line is cut at the final '\n',
  // leaving "{..}\r". The closing strip removes that '\r'.
  std::string_view s = base::py_strip(text);
  // The whole opening line is dropped, language tag included. With no newline at all, as in
  // "```json", nothing is left and parsing fails.
  if (base::starts_with(s, kFence)) {
    const std::size_t lf = s.find('\n');
    s = lf == std::string_view::npos ? std::string_view() : s.substr(lf + 1);
  }
  // Only a fence at the very end counts. "``` hope this helps" keeps its fence, so the text stays
  // unparseable.
  if (base::ends_with(s, kFence)) {
    const std::size_t lf = s.rfind('\n');
    s = lf == std::string_view::npos ? std::string_view() : s.substr(0, lf);
  }
  return base::py_strip(s);
}

namespace {

// The reply object, or nothing for empty text, text that does not parse
// (nesting beyond the reader's cap included) and values that are no object.
std::optional<Value> try_parse_json(std::string_view text) {
  // Empty text is rejected before the parser is reached.
  if (text.empty()) return std::nullopt;
  base::JsonParse parsed = base::json_parse(text);
  // Bare arrays and scalars parse but are rejected here. For example, [{"file_path": "a"}] gives
  // nothing.
  if (!parsed.ok || !parsed.value.is_object()) return std::nullopt;
  return std::move(parsed.value);
}

// Presence alone counts: a member whose value is null is still found.
bool has_key(const Value& obj, const char* key) { return obj.find(key) != obj.end(); }

TurnOutcome schema_error(std::string_view message) {
  return TurnOutcome::error("invalid_response_schema", message);
}

// The reply is kept whole, extra members included. Only the findings array and the absence of
// "error" are checked, so "error": null still fails.
TurnOutcome handle_findings(Value reply) {
  const auto findings = reply.find("findings");
  if (findings == reply.end() || !findings->is_array()) {
    return schema_error(
        "response carries status=findings but no findings array \xE2\x80\x94 the schema requires both");
  }
  if (has_key(reply, "error")) {
    return schema_error(
        "response carries both status=findings and an error block; the three-state contract is "
        "exclusive");
  }
  return TurnOutcome::findings(std::move(reply));
}

// Summary must be a non-blank string and confidence any number; its range is not checked, so -1
// passes. A findings or error member, even null, rejects the reply.
TurnOutcome handle_clean(Value reply) {
  const auto summary = reply.find("summary");
  if (summary == reply.end() || !summary->is_string() ||
      base::is_blank(summary->get_ref<const std::string&>())) {
    return schema_error(
        "status=clean response missing required 'summary' field; a bare clean is "
        "indistinguishable from a silent bail-out");
  }
  const auto confidence = reply.find("confidence");
  if (confidence == reply.end() || !confidence->is_number()) {
    return schema_error("status=clean response missing required numeric 'confidence' field");
  }
  if (has_key(reply, "findings") || has_key(reply, "error")) {
    return schema_error("status=clean response carries other branch fields");
  }
  return TurnOutcome::clean(std::move(reply));
}

// The payload is rebuilt from code, message and count only, so every other member of the reply and
// of the error object is dropped.
TurnOutcome handle_error(Value reply) {
  const auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) {
    return schema_error("status=error response missing required 'error' object");
  }
  const auto code = error->find("code");
  if (code == error->end() || !code->is_string()) {
    return schema_error("error.code must be a string from the closed set");
  }
  // A non-string message that is truthy is shown through base::repr, so ["a", null] becomes "['a',
  // None]". A falsy one such as 0 or null leaves the message empty.
  std::string message;
  const auto msg = error->find("message");
  if (msg != error->end() && msg->is_string()) {
    message = msg->get<std::string>();
  } else if (msg != error->end() && base::is_truthy(*msg)) {
    message = base::repr(*msg);
  }
  // Only integer JSON numbers count. A value of 2.0, "3" or true leaves iterations_used out of the
  // payload.
  std::optional<std::int64_t> count;
  const auto used = error->find("iterations_used");
  if (used != error->end()) {
    if (used->is_number_unsigned()) {
      // A count beyond the signed range saturates rather than wraps.
      count = static_cast<std::int64_t>(
          std::min<std::uint64_t>(used->get<std::uint64_t>(), INT64_MAX));
    } else if (used->is_number_integer()) {
      count = used->get<std::int64_t>();
    }
  }
  // Whether the code is in the closed set is decided by TurnOutcome::error, not here. Schema
  // errors raised by the handlers carry no iteration count.
  return TurnOutcome::error(code->get_ref<const std::string&>(), message, count);
}

using Handler = TurnOutcome (*)(Value);
struct BranchHandler {
  std::string_view status;
  Handler handle;
};
// Statuses are compared in this order; the unknown-status message lists them sorted, so table
// order does not affect it.
constexpr std::array<BranchHandler, 3> kBranchHandlers{{
    {"findings", &handle_findings},
    {"clean", &handle_clean},
    {"error", &handle_error},
}};

// For status "Findings" this yields: response.status='Findings' is not one of ['clean', 'error',
// 'findings'].
std::string unknown_status_message(const Value& status) {
  Value keys = Value::array();
  std::array<std::string_view, kBranchHandlers.size()> sorted{};
  for (std::size_t i = 0; i < kBranchHandlers.size(); ++i) sorted[i] = kBranchHandlers[i].status;
  std::sort(sorted.begin(), sorted.end());
  for (std::string_view k : sorted) keys.push_back(std::string(k));
  return "response.status=" + base::repr(status) + " is not one of " + base::repr(keys);
}

// JSON equality with mappings compared as mappings: the same members with
// equal values, in any order.
bool same_value(const Value& a, const Value& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

bool TurnOutcome::operator==(const TurnOutcome& other) const {
  return state_ == other.state_ && same_value(payload_, other.payload_);
}

TurnOutcome TurnOutcome::findings(base::Value payload) {
  return TurnOutcome("findings", std::move(payload));
}

TurnOutcome TurnOutcome::clean(base::Value payload) { return TurnOutcome("clean", std::move(payload)); }

TurnOutcome TurnOutcome::error(std::string_view code, std::string_view message,
                               std::optional<std::int64_t> iterations_used) {
  // The detail object is filled in the order code, message, then iterations_used, which is only
  // added when a count is given.
  Value detail = Value::object();
  if (is_error_code(code)) {
    detail["code"] = std::string(code);
    detail["message"] = std::string(message);
  } else {
    // The unknown code is kept only inside the message. With an empty message it reads " (original
    // code: 'weird')".
    detail["code"] = "internal_error";
    detail["message"] =
        std::string(message) + " (original code: " + base::quoted(code) + ")";
  }
  if (iterations_used) detail["iterations_used"] = *iterations_used;
  Value payload = Value::object();
  payload["status"] = "error";
  payload["error"] = std::move(detail);
  return TurnOutcome("error", std::move(payload));
}

TurnOutcome classify_turn_outcome(const TurnInputs& in) {
  // The check comes before any parsing, so a refusal beats a well-formed reply. The comparison is
  // exact, so "Refusal" does not match.
  if (in.stop_reason && *in.stop_reason == "refusal") {
    return TurnOutcome::error("model_refusal", "model returned stop_reason=refusal",
                              in.iterations_used);
  }
  std::optional<Value> reply = try_parse_json(strip_markdown_fence(in.raw_text));
  // Without a usable status, the cap flag only picks which error code is used. A valid reply wins
  // even when the cap was hit.
  if (!reply || !has_key(*reply, "status")) {
    if (in.hit_iteration_cap) {
      return TurnOutcome::error(
          "max_iterations_no_verdict",
          "tool loop ran out of iterations before the model emitted a structured verdict",
          in.iterations_used);
    }
    return TurnOutcome::error("invalid_response_schema",
                              "response was empty, not JSON, or missing the 'status' discriminator",
                              in.iterations_used);
  }
  // The member is present here, because has_key was checked above.
  const Value& status = *reply->find("status");
  if (status.is_string()) {
    const std::string& s = status.get_ref<const std::string&>();
    for (const BranchHandler& h : kBranchHandlers) {
      // The parsed reply is moved into the handler. A status that is not a string skips the loop
      // and is reported as unknown.
      if (s == h.status) return h.handle(std::move(*reply));
    }
  }
  return TurnOutcome::error("invalid_response_schema", unknown_status_message(status),
                            in.iterations_used);
}

}  // namespace zelvo::contracts
