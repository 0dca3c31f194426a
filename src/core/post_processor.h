// The stage interface of the canonical post-processor chain.
//
// Phase 3c walks the chain that pipeline::build_consolidation_postprocessors
// returns: for each stage it calls `process` on every finding, keeping the
// results that are not empty. It recognises the stages by their C++ type
// (dynamic_cast) and names an unknown one by type_name().
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/models.h"

namespace zelvo_core::comments {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // The finding after this stage (the same or a changed copy), or nothing
  // when the finding leaves the list.
  virtual std::optional<models::ConsolidatedFinding> process(
      const models::ConsolidatedFinding& finding) = 0;
  // The stage's class name, e.g. "NoOpSuggestionDropper".
  virtual std::string type_name() const = 0;
};

using PostProcessorPtr = std::shared_ptr<PostProcessor>;

// Where stages put findings that belong in the review summary instead of an
// inline comment.
using SummarySink = std::shared_ptr<std::vector<models::ConsolidatedFinding>>;

}  // namespace zelvo_core::comments
