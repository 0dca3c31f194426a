// Inline positioning: where a reported line sits in a file's diff, and the
// per-platform position mappers that turn an anchored line into the
// parameters of an inline review comment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diff_text.h"
#include "base/value.h"

namespace zelvo::contracts {

// Result types -----------------------------------------------------------------

// How a reported line relates to the diff.
enum class PositionStatus { ANCHORED, CONTEXT_LINE, REMOVED_LINE, OUT_OF_HUNK };

// "anchored", "context_line", "removed_line", "out_of_hunk".
std::string_view status_value(PositionStatus s);
// "PositionStatus.ANCHORED" and so on: how a status shows in a message.
std::string status_text(PositionStatus s);

// What calculate() gives. The lines are set only when anchored.
struct PositionResult {
  std::string file_path;
  std::optional<std::int64_t> start_line;
  std::optional<std::int64_t> end_line;
  PositionStatus status;
  std::string reason;

  bool operator==(const PositionResult&) const = default;
};

// One hunk header: @@ -old_start,old_count +new_start,new_count @@ (an
// omitted count is 1).
using Hunk = base::HunkRange;

// One walk over a diff snippet. The three line sets are sorted vectors
// without duplicates; plus_new and context_new hold new-file numbers,
// minus_old old-file numbers. Hunks are in header order.
struct ParsedDiff {
  std::vector<std::int64_t> plus_new;
  std::vector<std::int64_t> context_new;
  std::vector<std::int64_t> minus_old;
  std::vector<Hunk> hunks;
};

ParsedDiff parse_diff(std::string_view diff_snippet);

// Classifies `reported_line` (a new-file line) against one file's unified
// diff section. One pass over the text, no allocation per line. An
// anchored range ends at start + replacement_line_count - 1 (saturated at
// the 64-bit bounds), also for a count below 1: a count of 0 ends one line
// above the start, a range that no platform takes.
PositionResult calculate(std::string_view diff_snippet, std::int64_t reported_line,
                         std::string_view file_path, std::int64_t replacement_line_count = 1);

// For classifying many lines of one section: walks the section once when
// built; classify() then answers like calculate() on the same text.
class DiffSectionIndex {
 public:
  explicit DiffSectionIndex(std::string_view diff_snippet);
  PositionResult classify(std::int64_t reported_line, std::string_view file_path,
                          std::int64_t replacement_line_count = 1) const;
  const ParsedDiff& parsed() const { return parsed_; }

 private:
  ParsedDiff parsed_;
  std::vector<Hunk> pure_additions_;  // hunks with old count 0, in header order
};

// What a mapper's resolve() gives and its to_api_params() takes. Lines are
// set only when anchored.
struct PlatformPosition {
  std::string file_path;
  PositionStatus status;
  std::string reason;
  std::optional<std::int64_t> start_line;
  std::optional<std::int64_t> end_line;

  bool operator==(const PlatformPosition&) const = default;
};

// Live position mappers -------------------------------------------------------

// The caller's pull-request context; only the number is read.
struct PRContext {
  std::int64_t pr_number = 0;
};

// The caller's platform client. A GitLab client that can tell the merge
// request's diff-version SHAs also implements MrVersionShaSource.
class VcsAdapter {
 public:
  virtual ~VcsAdapter() = default;
};

class MrVersionShaSource {
 public:
  virtual ~MrVersionShaSource() = default;
  // Must give exactly three values: base SHA, head SHA, start SHA.
  virtual std::vector<std::string> get_mr_version_shas(std::int64_t pr_number) = 0;
};

// The position mappers' interface.
class AnchorMapper {
 public:
  virtual ~AnchorMapper() = default;
  // Classifies the line and writes a trace on the `position` channel.
  virtual PlatformPosition resolve(std::int64_t reported_line, std::string_view diff,
                                   std::string_view file_path, const PRContext* pr_context = nullptr,
                                   std::int64_t replacement_line_count = 1) const = 0;
  // The platform's comment parameters for an anchored position; throws
  // base::AssertionError when the position is not a valid anchored one.
  virtual base::Value to_api_params(const PlatformPosition& position) const = 0;
};

namespace detail {

// The platforms' parameter mappings, shared by the live mappers and the
// fixture-driven builders so both write the same keys in the same order.
// Lines are copied as given (an absent line as null). A range whose end
// differs from its start is GitHub's start_line/start_side and Bitbucket's
// start_to (Bitbucket's "from" is a line of the old side); GitLab's position
// names its first line only.
using OptLine = std::optional<std::int64_t>;
base::Value github_params(const std::string& path, const OptLine& start_line,
                          const OptLine& end_line);
// The SHAs are values: a fixture record's SHA is copied as it stands.
base::Value gitlab_params(base::Value base_sha, base::Value head_sha, base::Value start_sha,
                          const std::string& path, const OptLine& start_line);
base::Value bitbucket_params(const std::string& path, const OptLine& start_line,
                             const OptLine& end_line);

class BaseAnchorMapper : public AnchorMapper {
 public:
  // Throws base::AssertionError unless the position is anchored with
  // start <= end.
  static void validate_anchored(const PlatformPosition& position);

  PlatformPosition resolve(std::int64_t reported_line, std::string_view diff,
                           std::string_view file_path, const PRContext* pr_context = nullptr,
                           std::int64_t replacement_line_count = 1) const final;
  // Overridden by every platform; the base's own raises NotImplementedError.
  base::Value to_api_params(const PlatformPosition& position) const override;
  // "GitHubAnchorMapper" and so on, as the trace shows it.
  virtual std::string_view class_name() const = 0;
};

}  // namespace detail

class GitHubAnchorMapper : public detail::BaseAnchorMapper {
 public:
  base::Value to_api_params(const PlatformPosition& position) const override;
  std::string_view class_name() const override { return "GitHubAnchorMapper"; }
};

class GitLabAnchorMapper : public detail::BaseAnchorMapper {
 public:
  GitLabAnchorMapper(std::string base_sha, std::string head_sha, std::string start_sha);
  base::Value to_api_params(const PlatformPosition& position) const override;
  std::string_view class_name() const override { return "GitLabAnchorMapper"; }
  const std::string& base_sha() const { return base_sha_; }
  const std::string& head_sha() const { return head_sha_; }
  const std::string& start_sha() const { return start_sha_; }

 private:
  std::string base_sha_;
  std::string head_sha_;
  std::string start_sha_;
};

class BitbucketAnchorMapper : public detail::BaseAnchorMapper {
 public:
  base::Value to_api_params(const PlatformPosition& position) const override;
  std::string_view class_name() const override { return "BitbucketAnchorMapper"; }
};

// A new mapper for "github", "gitlab" or "bitbucket" (exact keys);
// base::KeyError for any other key. For GitLab the adapter, when it
// implements MrVersionShaSource, is asked once for the SHAs (with the
// context's pr_number, or 0 without a context); a reply that is not three
// values is a base::ValueError.
std::unique_ptr<AnchorMapper> get_anchor_mapper(std::string_view platform,
                                                const PRContext* pr_context = nullptr,
                                                VcsAdapter* vcs_adapter = nullptr);

}  // namespace zelvo::contracts
