#include "core/pipeline.h"

#include <memory>

#include "core/availability.h"
#include "core/consolidator.h"

namespace zelvo_core::core::pipeline {

void bind() { zelvo_core::bind(MODULE); }

comments::models::AgentFinding air_to_agent_finding(const agent_loader::ReviewRecord& record) {
  comments::models::AgentFinding f;
  f.agent_name = record.agent_name;
  f.file_path = record.file_path;
  comments::models::detail::copy_finding_content(f, record);
  return f;
}

std::vector<comments::PostProcessorPtr> build_consolidation_postprocessors(
    comments::PostProcessorPtr vex_post_processor, comments::PostProcessorPtr orphan_guard_post_processor,
    comments::SummarySink summary_sink) {
  zelvo_core::bind(MODULE);
  // No-op replacements go first so that Vex never verifies them; the orphan
  // guard runs on the verified anchors; unanchored findings leave last.
  return {
      std::make_shared<comments::consolidator::NoOpSuggestionDropper>(),
      std::move(vex_post_processor),
      std::move(orphan_guard_post_processor),
      std::make_shared<comments::consolidator::UnanchoredFindingExtractor>(std::move(summary_sink)),
  };
}

}  // namespace zelvo_core::core::pipeline
