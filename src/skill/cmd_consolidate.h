// The `consolidate` subcommand run with its context given: the one-step end
// of a review once the reviewer tasks (and optionally a Nova task) have
// written their replies.
#pragma once

#include <functional>
#include <string>

#include "skill/options.h"

namespace zelvo::skill::detail {

// What the consolidate command works with: the agent definitions'
// directory and the after-review step (signals::emit_after_review).
struct ConsolidateContext {
  std::string agents_dir;
  std::function<void()> after_review;
};

// cmd_consolidate with its context given, so that tests can run it
// in-process.
int cmd_consolidate(const ParsedOptions& args, const ConsolidateContext& context);

}  // namespace zelvo::skill::detail
