/*
 * Registers the ai_client module name through the shared availability binding.
 */
#include "core/ai_client.h"

#include "core/availability.h"

namespace zelvo_core::core::ai_client {

void bind() { zelvo_core::bind(MODULE); }

}  // namespace zelvo_core::core::ai_client
