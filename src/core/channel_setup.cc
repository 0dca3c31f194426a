/*
 * Binds the core library's two logging modules before handing out the process's channel registry
 * or logging engine, so each accessor fails with ModuleLoadError while the library is unavailable.
 */
#include "core/channel_setup.h"

#include "core/availability.h"

namespace zelvo_core::core::channel_setup {

void bind() {
  zelvo_core::bind(MODULE);
  zelvo::logging::channels();  // registers the five channels once
}

zelvo::logging::Log& registry() {
  zelvo_core::bind(MODULE);
  return zelvo::logging::channels();
}

}  // namespace zelvo_core::core::channel_setup

namespace zelvo_core::core::log {

void bind() { zelvo_core::bind(MODULE); }

zelvo::logging::ZelvoLogger& shared() {
  zelvo_core::bind(MODULE);
  return zelvo::logging::ZelvoLogger::shared();
}

}  // namespace zelvo_core::core::log
