// zelvo_core.comments.summary_builder: the display block of a drift result.
//
// Phase 3c logs each line of render_drift_block(result) on the cli channel
// with the template "%s".
#pragma once

#include <string>
#include <vector>

#include "core/drift_pass.h"

namespace zelvo_core::comments::summary_builder {

inline constexpr const char* MODULE = "zelvo_core.comments.summary_builder";
void bind();

// A header line with the overall outcome, one line per criterion, the
// summary and, for weak or missing intent, the coaching line.
std::vector<std::string> render_drift_block(const core::drift_pass::DriftResult& result);

}  // namespace zelvo_core::comments::summary_builder
