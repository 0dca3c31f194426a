// zelvo_core.core.channel_setup and zelvo_core.core.log: the core library's
// logging modules. They are the system's own logging modules under the core
// library's module paths: one engine and one channel registry per process.
//
// The pipeline binds them at the start of each command:
//   auto& Log = zelvo_core::core::channel_setup::registry();
//   zelvo_core::core::log::shared().setup(to_stdout);
// and writes on Log.pipeline() and Log.cli().
#pragma once

#include "logging/channel_setup.h"
#include "logging/log.h"

namespace zelvo_core::core::channel_setup {

inline constexpr const char* MODULE = "zelvo_core.core.channel_setup";
using Log = zelvo::logging::Log;
// Binds the module (the five channels are registered once per process).
void bind();
// Binds the module and returns the registry.
zelvo::logging::Log& registry();

}  // namespace zelvo_core::core::channel_setup

namespace zelvo_core::core::log {

inline constexpr const char* MODULE = "zelvo_core.core.log";
using ZelvoLogger = zelvo::logging::ZelvoLogger;
void bind();
// Binds the module and returns the process's engine.
zelvo::logging::ZelvoLogger& shared();

}  // namespace zelvo_core::core::log
