#include "core/orphan_line_guard.h"

#include <algorithm>
#include <filesystem>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "core/availability.h"

namespace zelvo_core::comments::orphan_line_guard {

namespace fs = std::filesystem;
using models::ConsolidatedFinding;

void bind() { zelvo_core::bind(MODULE); }

namespace {

// The number of lines of `rel` under `root`, when it resolves (links
// followed) to a regular file inside the root and reads as UTF-8.
std::optional<std::int64_t> line_count_under(const std::string& root, const std::string& rel) {
  if (rel.find('\0') != std::string::npos) return std::nullopt;  // would be cut short there
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(base / fs::path(rel), ec);
  if (ec) return std::nullopt;
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (b != base.end()) return std::nullopt;  // outside the root
  if (!fs::is_regular_file(target, ec) || ec) return std::nullopt;
  try {
    std::string text = zelvo::base::read_text_file(target.string());
    return static_cast<std::int64_t>(zelvo::base::split_lines(text).size());
  } catch (const zelvo::base::Error&) {
    return std::nullopt;
  }
}

// Whether line + count - 1 > last, for line <= last and count >= 1, tested
// as count - 1 > last - line so that no count (the reviewer's, any size)
// overflows; the difference is taken unsigned, where it always fits.
bool runs_past(std::int64_t line, std::int64_t count, std::int64_t last) {
  const std::uint64_t room = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(line);
  return static_cast<std::uint64_t>(count - 1) > room;
}

}  // namespace

OrphanLineGuardPostProcessor::OrphanLineGuardPostProcessor(std::string repo_root, zelvo::base::Value diff_by_file)
    : repo_root_(std::move(repo_root)), diff_by_file_(std::move(diff_by_file)) {
  zelvo_core::bind(MODULE);
}

std::optional<ConsolidatedFinding> OrphanLineGuardPostProcessor::process(const ConsolidatedFinding& finding) {
  if (!diff_by_file_.is_object() || !diff_by_file_.contains(finding.file_path)) return finding;
  auto cached = line_counts_.find(finding.file_path);
  if (cached == line_counts_.end())
    cached = line_counts_.emplace(finding.file_path, line_count_under(repo_root_, finding.file_path)).first;
  if (!cached->second) return finding;
  const std::int64_t last = *cached->second;
  if (finding.line_number > last) return std::nullopt;
  if (finding.code_replacement &&
      runs_past(finding.line_number, std::max<std::int64_t>(finding.replacement_line_count, 1), last)) {
    ConsolidatedFinding out = finding;
    out.code_replacement.reset();
    out.replacement_line_count = 1;
    return out;
  }
  return finding;
}

}  // namespace zelvo_core::comments::orphan_line_guard
