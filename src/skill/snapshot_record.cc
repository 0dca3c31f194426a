/*
 * Converts a consolidated finding to and from its snapshot record. serialise_finding writes the
 * fields in a fixed order and turns an absent or empty code replacement into null.
 * deserialise_finding first requires an object, then reads each field through small helpers: a
 * missing key throws KeyError naming it, and a value of the wrong kind throws TypeError naming the
 * field. Only snippet and group_type have defaults.
 */
#include "skill/snapshot_record.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace zelvo::skill {
namespace {

namespace models = zelvo_core::comments::models;
using base::Value;
using models::ConsolidatedFinding;

// The key is looked up without altering the record, and the KeyError carries the key, which
// callers and tests compare.
const Value& required(const Value& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) throw base::KeyError(key);
  return *it;
}

// Every kind failure has one message shape; for example, key "line_number" and what "an integer"
// give "snapshot record field 'line_number' must be an integer".
[[noreturn]] void wrong_kind(const char* key, const char* what) {
  throw base::TypeError(std::string("snapshot record field '") + key + "' must be " + what);
}

std::string text_field(const Value& v, const char* key) {
  if (!v.is_string()) wrong_kind(key, "a text");
  return v.get<std::string>();
}

std::int64_t integer_field(const Value& v, const char* key) {
  // Signed integers are taken, and unsigned ones only up to INT64_MAX, so 2^63 is refused. Floats
  // and texts such as "3" fail too.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
    return v.get<std::int64_t>();
  }
  // wrong_kind never returns, so nothing is needed after it.
  wrong_kind(key, "an integer");
}

double number_field(const Value& v, const char* key) {
  // Any number, integer or float, is accepted and read as a double.
  if (!v.is_number()) wrong_kind(key, "a number");
  return v.get<double>();
}

}  // namespace

Value serialise_finding(const ConsolidatedFinding& finding) {
  Value record = Value::object();
  record["file_path"] = finding.file_path;
  record["line_number"] = finding.line_number;
  record["severity"] = finding.severity;
  record["issue"] = finding.issue;
  record["suggestion"] = finding.suggestion;
  record["confidence"] = finding.confidence;
  record["category"] = finding.category;
  Value attribution = Value::array();
  for (const models::Attribution& a : finding.attribution) {
    Value item = Value::object();
    item["agent_name"] = a.agent_name;
    item["category"] = a.category;
    attribution.push_back(std::move(item));
  }
  record["attribution"] = std::move(attribution);
  // An empty replacement is written as null, the same as an absent one, so reading it back gives
  // no replacement rather than an empty list.
  if (finding.code_replacement && !finding.code_replacement->empty()) {
    record["code_replacement"] = Value(*finding.code_replacement);
  } else {
    record["code_replacement"] = nullptr;
  }
  record["replacement_line_count"] = finding.replacement_line_count;
  record["snippet"] = finding.snippet;
  record["group_type"] = finding.group_type;
  return record;
}

ConsolidatedFinding deserialise_finding(const Value& record) {
  models::bind();
  if (!record.is_object()) throw base::TypeError("a snapshot record must be an object, not " + base::repr(record));
  ConsolidatedFinding f;
  f.file_path = text_field(required(record, "file_path"), "file_path");
  f.line_number = integer_field(required(record, "line_number"), "line_number");
  f.severity = text_field(required(record, "severity"), "severity");
  f.issue = text_field(required(record, "issue"), "issue");
  f.suggestion = text_field(required(record, "suggestion"), "suggestion");
  f.confidence = number_field(required(record, "confidence"), "confidence");
  f.category = text_field(required(record, "category"), "category");
  const Value& attribution = required(record, "attribution");
  if (!attribution.is_array()) wrong_kind("attribution", "a list");
  // Each item goes through Attribution::from_mapping, which the header says throws TypeError for
  // an unknown key.
  for (const Value& item : attribution) f.attribution.push_back(models::Attribution::from_mapping(item));
  const Value& replacement = required(record, "code_replacement");
  if (!replacement.is_null()) {
    if (!replacement.is_array()) wrong_kind("code_replacement", "a list of texts or null");
    std::vector<std::string> lines;
    // Every replacement line must be a text, and the error names code_replacement rather than the
    // line's position.
    for (const Value& line : replacement) lines.push_back(text_field(line, "code_replacement"));
    f.code_replacement = std::move(lines);
  }
  f.replacement_line_count = integer_field(required(record, "replacement_line_count"), "replacement_line_count");
  // These two keys are looked up with find() rather than required(), so a record without them
  // still loads, with "" and "singleton".
  const auto snippet = record.find("snippet");
  f.snippet = snippet == record.end() ? std::string() : text_field(*snippet, "snippet");
  const auto group_type = record.find("group_type");
  f.group_type = group_type == record.end() ? std::string("singleton") : text_field(*group_type, "group_type");
  return f;
}

}  // namespace zelvo::skill
