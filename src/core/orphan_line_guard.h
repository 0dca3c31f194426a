// zelvo_core.comments._orphan_line_guard: the chain stage that catches
// findings pointing at lines the changed file does not have.
//
// Phase 3c makes one OrphanLineGuardPostProcessor(repo_root, diff_by_file)
// and hands it to pipeline::build_consolidation_postprocessors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/value.h"
#include "core/post_processor.h"

namespace zelvo_core::comments::orphan_line_guard {

inline constexpr const char* MODULE = "zelvo_core.comments._orphan_line_guard";
void bind();

// For a finding on a file of the diff whose new version can be read under
// `repo_root` (resolved, links followed, a regular file inside the root):
//   - a line_number beyond the file's last line leaves the list;
//   - a code replacement whose covered lines (line_number ..
//     line_number + replacement_line_count - 1) run past the last line is
//     dropped, the prose kept.
// Any other finding (file not in the diff, file unreadable, e.g. deleted)
// passes unchanged.
class OrphanLineGuardPostProcessor : public PostProcessor {
 public:
  OrphanLineGuardPostProcessor(std::string repo_root, zelvo::base::Value diff_by_file);
  std::optional<models::ConsolidatedFinding> process(const models::ConsolidatedFinding& finding) override;
  std::string type_name() const override { return "OrphanLineGuardPostProcessor"; }

 private:
  std::string repo_root_;
  zelvo::base::Value diff_by_file_;
  std::map<std::string, std::optional<std::int64_t>> line_counts_;  // per file, read once
};

}  // namespace zelvo_core::comments::orphan_line_guard
