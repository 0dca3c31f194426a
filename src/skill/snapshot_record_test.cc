// The snapshot record: a finding written in the snapshot's form and read
// back, and what reading refuses.
#include "skill/snapshot_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/value.h"
#include "core/models.h"
#include "skill/finding_testing.h"

namespace zelvo::skill {
namespace {

using testing::sample_finding;
using base::Value;
using zelvo_core::comments::models::ConsolidatedFinding;

// Pins both the field order and the formatting by comparing the exact dumped text, then checks
// that a full round trip gives back the same finding.
TEST(SnapshotRecord, WritesTheTwelveFieldsInOrder) {
  ConsolidatedFinding f = sample_finding("src/caf\xc3\xa9.py", 12, std::vector<std::string>{"a", "b"});
  f.attribution = {{"leo", "security"}, {"zara", "performance"}};
  f.replacement_line_count = 2;
  f.group_type = "proximity";
  EXPECT_EQ(base::json_dumps_jobs(serialise_finding(f)),
            "{\n"
            "  \"file_path\": \"src/caf\\u00e9.py\",\n"
            "  \"line_number\": 12,\n"
            "  \"severity\": \"high\",\n"
            "  \"issue\": \"Issue on src/caf\\u00e9.py\",\n"
            "  \"suggestion\": \"Fix it\",\n"
            "  \"confidence\": 0.9,\n"
            "  \"category\": \"security\",\n"
            "  \"attribution\": [\n"
            "    {\n"
            "      \"agent_name\": \"leo\",\n"
            "      \"category\": \"security\"\n"
            "    },\n"
            "    {\n"
            "      \"agent_name\": \"zara\",\n"
            "      \"category\": \"performance\"\n"
            "    }\n"
            "  ],\n"
            "  \"code_replacement\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"replacement_line_count\": 2,\n"
            "  \"snippet\": \"x = 1\",\n"
            "  \"group_type\": \"proximity\"\n"
            "}");
  // Equality after the round trip covers every field, including the replacement lines and the
  // attribution order.
  EXPECT_EQ(deserialise_finding(serialise_finding(f)), f);
}

TEST(SnapshotRecord, EmptyOrAbsentReplacementIsWrittenAsNullAndReadBackAbsent) {
  // Both an absent optional and an empty list must come out as null.
  for (const auto& replacement : {std::optional<std::vector<std::string>>{},
                                  std::optional<std::vector<std::string>>{std::vector<std::string>{}}}) {
    const Value record = serialise_finding(sample_finding("a.py", 3, replacement));
    EXPECT_TRUE(record["code_replacement"].is_null());
    // Both read back equal to the finding sample_finding builds when given no replacement, so an
    // empty list does not survive the trip.
    EXPECT_EQ(deserialise_finding(record), sample_finding("a.py", 3));
  }
}

TEST(SnapshotRecord, SnippetAndGroupTypeHaveDefaults) {
  Value record = serialise_finding(sample_finding("a.py", 3));
  // Only these two keys can be removed without an error.
  record.erase("snippet");
  record.erase("group_type");
  const ConsolidatedFinding f = deserialise_finding(record);
  EXPECT_EQ(f.snippet, "");
  EXPECT_EQ(f.group_type, "singleton");
}

// Each required key is removed in turn from an otherwise valid record, and the KeyError must name
// exactly that key.
TEST(SnapshotRecord, EveryOtherKeyIsRequired) {
  for (const char* key : {"file_path", "line_number", "severity", "issue", "suggestion", "confidence", "category",
                          "attribution", "code_replacement", "replacement_line_count"}) {
    SCOPED_TRACE(key);
    Value record = serialise_finding(sample_finding("a.py", 3));
    record.erase(key);
    try {
      deserialise_finding(record);
      // Reached only if reading returned instead of throwing.
      ADD_FAILURE() << "no error";
    } catch (const base::KeyError& e) {
      EXPECT_EQ(e.key(), key);
    }
  }
}

TEST(SnapshotRecord, ValuesOfTheWrongKindAreTypeErrors) {
  // A numeric text for line_number, null for confidence, an attribution item with an extra key and
  // a non-text replacement line must each fail as TypeError, not as KeyError and not by a silent
  // conversion.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"line_number", "3"},
      {"confidence", nullptr},
      {"attribution", Value::array({Value{{"agent_name", "leo"}, {"category", "x"}, {"extra", "y"}}})},
      {"code_replacement", Value::array({1})},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    Value record = serialise_finding(sample_finding("a.py", 3));
    record[key] = value;
    EXPECT_THROW(deserialise_finding(record), base::TypeError);
  }
  // A record that is not an object is refused before any key is looked up.
  EXPECT_THROW(deserialise_finding(Value::array()), base::TypeError);
}

}  // namespace
}  // namespace zelvo::skill
