// The whole core review library stand-in, plus short names for the parts
// under zelvo_core::comments (consolidator, models, _verifier,
// _orphan_line_guard, summary_builder) inside zelvo_core::core, so that
// callers may reach every part as zelvo_core::core::<module>.
#pragma once

#include "core/agent_loader.h"
#include "core/ai_client.h"
#include "core/availability.h"
#include "core/channel_setup.h"
#include "core/consolidator.h"
#include "core/diff_parser.h"
#include "core/drift_pass.h"
#include "core/models.h"
#include "core/orphan_line_guard.h"
#include "core/pipeline.h"
#include "core/post_processor.h"
#include "core/pr_description_adapter.h"
#include "core/summary_builder.h"
#include "core/verifier.h"

namespace zelvo_core::core {
namespace consolidator = ::zelvo_core::comments::consolidator;
namespace models = ::zelvo_core::comments::models;
namespace verifier = ::zelvo_core::comments::verifier;
namespace orphan_line_guard = ::zelvo_core::comments::orphan_line_guard;
namespace summary_builder = ::zelvo_core::comments::summary_builder;
}  // namespace zelvo_core::core
