// zelvo_core.core.pipeline: the step from a parsed review record to an
// agent finding, and the canonical post-processor chain.
//
// Consolidation calls air_to_agent_finding(record) for every record before
// grouping. Phase 3c calls build_consolidation_postprocessors(sentinel,
// orphan guard, summary sink) and walks the stages in the returned order.
#pragma once

#include <vector>

#include "core/agent_loader.h"
#include "core/models.h"
#include "core/post_processor.h"

namespace zelvo_core::core::pipeline {

inline constexpr const char* MODULE = "zelvo_core.core.pipeline";
void bind();

// The agent finding of one review record (same fields, carried over).
comments::models::AgentFinding air_to_agent_finding(const agent_loader::ReviewRecord& record);

// The canonical chain, in this order:
//   1. a new consolidator::NoOpSuggestionDropper;
//   2. `vex_post_processor` (the Vex slot);
//   3. `orphan_guard_post_processor`;
//   4. a new consolidator::UnanchoredFindingExtractor writing to `summary_sink`.
std::vector<comments::PostProcessorPtr> build_consolidation_postprocessors(
    comments::PostProcessorPtr vex_post_processor,
    comments::PostProcessorPtr orphan_guard_post_processor,
    comments::SummarySink summary_sink);

}  // namespace zelvo_core::core::pipeline
