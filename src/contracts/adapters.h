// Fixture-driven comment-parameter builders: one per platform, looked up by
// platform key. A builder turns an anchored PositionResult into the
// platform's inline-comment parameters (api_params) and gives nothing for any
// other status, and nothing for an anchored range that ends before it starts
// (a replacement line count below 1), which no platform accepts.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/value.h"
#include "contracts/anchor_mapper.h"

namespace zelvo::contracts::adapters {

// The builders' interface (distinct from the live mappers of anchor_mapper.h).
class AnchorMapper {
 public:
  virtual ~AnchorMapper() = default;
  // `fixture_meta` is a positioning fixture record or an empty object; only
  // the GitLab builder reads it (posted_base_sha, posted_head_sha,
  // posted_start_sha). Neither argument is changed.
  virtual std::optional<base::Value> build_params(const PositionResult& result,
                                                  const base::Value& fixture_meta) const = 0;
};

class GitHubAnchorMapper : public AnchorMapper {
 public:
  std::optional<base::Value> build_params(const PositionResult& result,
                                          const base::Value& fixture_meta) const override;
};

class GitLabAnchorMapper : public AnchorMapper {
 public:
  std::optional<base::Value> build_params(const PositionResult& result,
                                          const base::Value& fixture_meta) const override;
};

class BitbucketAnchorMapper : public AnchorMapper {
 public:
  std::optional<base::Value> build_params(const PositionResult& result,
                                          const base::Value& fixture_meta) const override;
};

struct AdapterEntry {
  std::string_view platform_key;
  const AnchorMapper* builder;
};

// The table, keys in the order "github", "gitlab", "bitbucket". The builders
// live as long as the process.
const std::array<AdapterEntry, 3>& ADAPTERS();

// The builder of a platform key (exact comparison), or nullptr.
const AnchorMapper* find_adapter(std::string_view platform_key);

// Shorthand: the builder's parameters, or nothing when the key has no builder
// or the result is not anchored.
std::optional<base::Value> build_params(std::string_view platform_key, const PositionResult& result,
                                        const base::Value& fixture_meta);

}  // namespace zelvo::contracts::adapters
