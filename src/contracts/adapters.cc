/*
 * Picks a platform's builder by key and has it turn an anchored position result into
 * inline-comment parameters. Each builder first applies the same check on status and line order,
 * then passes the file path and lines to the platform's detail helper. GitLab also takes three
 * commit values from the fixture record. The builders and their table are function-local statics,
 * so the returned pointers stay valid for the process.
 */
#include "contracts/adapters.h"

#include <string>

namespace zelvo::contracts::adapters {
namespace {

// Anchored with a range a platform can take: one that does not end before
// it starts.
bool is_postable(const PositionResult& r) {
  if (r.status != PositionStatus::ANCHORED) return false;
  // Line order counts only when both lines are present: start 10 with end 9 is refused, while a
  // missing end line passes.
  return !(r.start_line && r.end_line && *r.end_line < *r.start_line);
}

// The record's value under `key` as it stands (null included), or "" when
// the record has no such key.
base::Value sha_or_empty(const base::Value& fixture_meta, const char* key) {
  if (fixture_meta.is_object()) {
    const auto it = fixture_meta.find(key);
    if (it != fixture_meta.end()) return *it;
  }
  return "";
}

}  // namespace

std::optional<base::Value> GitHubAnchorMapper::build_params(const PositionResult& result,
                                                            const base::Value&) const {
  if (!is_postable(result)) return std::nullopt;
  return detail::github_params(result.file_path, result.start_line, result.end_line);
}

std::optional<base::Value> GitLabAnchorMapper::build_params(const PositionResult& result,
                                                            const base::Value& fixture_meta) const {
  if (!is_postable(result)) return std::nullopt;
  // A key that is absent, or a record that is not an object, gives "", and only the start line is
  // passed.
  return detail::gitlab_params(sha_or_empty(fixture_meta, "posted_base_sha"),
                               sha_or_empty(fixture_meta, "posted_head_sha"),
                               sha_or_empty(fixture_meta, "posted_start_sha"), result.file_path,
                               result.start_line);
}

std::optional<base::Value> BitbucketAnchorMapper::build_params(const PositionResult& result,
                                                               const base::Value&) const {
  if (!is_postable(result)) return std::nullopt;
  return detail::bitbucket_params(result.file_path, result.start_line, result.end_line);
}

const std::array<AdapterEntry, 3>& ADAPTERS() {
  static const GitHubAnchorMapper github;
  static const GitLabAnchorMapper gitlab;
  static const BitbucketAnchorMapper bitbucket;
  // Built once, on the first call, and read-only after that.
  static const std::array<AdapterEntry, 3> table{{
      {"github", &github},
      {"gitlab", &gitlab},
      {"bitbucket", &bitbucket},
  }};
  return table;
}

const AnchorMapper* find_adapter(std::string_view platform_key) {
  // An exact comparison, so "GitHub" finds nothing; the first matching entry wins.
  for (const AdapterEntry& entry : ADAPTERS()) {
    if (entry.platform_key == platform_key) return entry.builder;
  }
  return nullptr;
}

std::optional<base::Value> build_params(std::string_view platform_key, const PositionResult& result,
                                        const base::Value& fixture_meta) {
  const AnchorMapper* builder = find_adapter(platform_key);
  // An unknown key gives nothing before the result is looked at, the same answer as for a result
  // that is not anchored.
  if (!builder) return std::nullopt;
  return builder->build_params(result, fixture_meta);
}

}  // namespace zelvo::contracts::adapters
