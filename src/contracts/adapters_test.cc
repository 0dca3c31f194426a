/*
 * Checks the platform adapter table and its fixture-driven parameter builders. The tests cover the
 * table's fixed order and its case-sensitive lookup, the exact JSON key order for single lines and
 * ranges, that no parameters come out for unanchored or inverted positions, and that the builders
 * give the same output as the live GitHub and Bitbucket mappers.
 */
#include "contracts/adapters.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace zelvo::contracts::adapters {
namespace {

using base::json_dumps_line;

// An anchored result for src/app.py with the given start and end lines and a placeholder reason,
// so each case varies only the range.
PositionResult anchored(std::int64_t start, std::int64_t end) {
  return PositionResult{"src/app.py", start, end, PositionStatus::ANCHORED, "r"};
}

// A GitLab fixture record with two posted SHAs, a null start SHA and two unrelated keys. The
// unrelated keys are there so the cases can show they leave the output unchanged.
base::Value fixture() {
  return base::json_loads(R"({"platform": "gitlab", "posted_base_sha": "b1", "posted_head_sha": "h1",)"
                          R"( "posted_start_sha": null, "reported_line": 3, "expected_api_params": {"x": 1}})");
}

std::string params(std::string_view key, const PositionResult& r, const base::Value& meta) {
  const std::optional<base::Value> v = build_params(key, r, meta);
  return v ? json_dumps_line(*v) : "<none>";
}

// Lookup keys are exact: "GitHub" with a capital and the empty key find nothing, and an unknown
// platform yields no parameters at all.
TEST(Adapters, TableOrderAndLookup) {
  const auto& table = ADAPTERS();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].platform_key, "github");
  EXPECT_EQ(table[1].platform_key, "gitlab");
  EXPECT_EQ(table[2].platform_key, "bitbucket");
  // The gitlab entry is found by key and its builder really is a GitLabAnchorMapper, checked with
  // dynamic_cast.
  EXPECT_NE(dynamic_cast<const GitLabAnchorMapper*>(find_adapter("gitlab")), nullptr);
  EXPECT_EQ(find_adapter("GitHub"), nullptr);
  EXPECT_EQ(find_adapter(""), nullptr);
  EXPECT_EQ(params("gitea", anchored(1, 1), base::Value::object()), "<none>");
}

// GitHub and Bitbucket ignore the record entirely. GitLab fills its SHAs from it: empty strings
// without the record, and b1, h1 and null with it. GitLab's new_line is the range's first line
// (10), while GitHub's line and Bitbucket's to are its last line (12).
TEST(Adapters, KeyOrderForSingleLinesAndRanges) {
  const base::Value empty = base::Value::object();
  struct Case {
    const char* key;
    PositionResult result;
    const base::Value* meta;
    std::string expected;
  };
  const base::Value full = fixture();
  const Case cases[] = {
      {"github", anchored(42, 42), &empty, R"({"path": "src/app.py", "side": "RIGHT", "line": 42})"},
      {"github", anchored(10, 12), &empty,
       R"({"path": "src/app.py", "side": "RIGHT", "line": 12, "start_line": 10, "start_side": "RIGHT"})"},
      {"github", anchored(10, 12), &full,
       R"({"path": "src/app.py", "side": "RIGHT", "line": 12, "start_line": 10, "start_side": "RIGHT"})"},
      {"bitbucket", anchored(42, 42), &full, R"({"inline": {"path": "src/app.py", "to": 42}})"},
      // A range's first line is start_to ("from" would be an old-side line).
      {"bitbucket", anchored(10, 12), &empty, R"({"inline": {"path": "src/app.py", "to": 12, "start_to": 10}})"},
      {"bitbucket", anchored(10, 12), &full, R"({"inline": {"path": "src/app.py", "to": 12, "start_to": 10}})"},
      {"gitlab", anchored(42, 42), &empty,
       R"({"position_type": "text", "base_sha": "", "head_sha": "", "start_sha": "", "new_path": "src/app.py", )"
       R"("old_path": "src/app.py", "new_line": 42})"},
      // A posted SHA is copied as it stands, null included; other keys change nothing.
      {"gitlab", anchored(10, 12), &full,
       R"({"position_type": "text", "base_sha": "b1", "head_sha": "h1", "start_sha": null, "new_path": "src/app.py", )"
       R"("old_path": "src/app.py", "new_line": 10})"},
  };
  for (const Case& c : cases) {
    // Tags a failure with the platform key and the expected JSON, since the cases share one loop.
    SCOPED_TRACE(std::string(c.key) + " " + c.expected);
    EXPECT_EQ(params(c.key, c.result, *c.meta), c.expected);
  }
}

// Every adapter refuses the three unanchored statuses, whether or not the record is given, even
// though the lines are set to 5.
TEST(Adapters, NothingUnlessAnchored) {
  const base::Value full = fixture();
  for (PositionStatus s : {PositionStatus::CONTEXT_LINE, PositionStatus::REMOVED_LINE, PositionStatus::OUT_OF_HUNK}) {
    const PositionResult r{"a.py", 5, 5, s, "r"};
    for (const AdapterEntry& e : ADAPTERS()) {
      EXPECT_FALSE(e.builder->build_params(r, full).has_value()) << e.platform_key;
      EXPECT_FALSE(e.builder->build_params(r, base::Value::object()).has_value()) << e.platform_key;
    }
  }
}

// A range that ends before it starts (a replacement line count of 0) is
// one no platform takes: no parameters, as for a line that is not anchored.
TEST(Adapters, NothingForARangeEndingBeforeItsStart) {
  // Both an end just below the start (10 to 9) and a negative end (10 to -4) must yield nothing on
  // every adapter.
  const base::Value full = fixture();
  for (const AdapterEntry& e : ADAPTERS()) {
    EXPECT_FALSE(e.builder->build_params(anchored(10, 9), full).has_value()) << e.platform_key;
    EXPECT_FALSE(e.builder->build_params(anchored(10, -4), base::Value::object()).has_value()) << e.platform_key;
  }
}

TEST(Adapters, LiveMappersAndBuildersAgree) {
  for (const char* key : {"github", "bitbucket"}) {
    const auto mapper = get_anchor_mapper(key);
    for (auto [start, end] : {std::pair<std::int64_t, std::int64_t>{7, 7}, {7, 9}}) {
      const PlatformPosition pos{"src/app.py", PositionStatus::ANCHORED, "r", start, end};
      EXPECT_EQ(mapper->to_api_params(pos), *build_params(key, anchored(start, end), base::Value::object()));
    }
  }
}

}  // namespace
}  // namespace zelvo::contracts::adapters
