// The desk_review subcommand handlers. Each takes the parsed options and
// returns the exit code. Each lives in a file of its own (cmd_<name>.cc).
#pragma once

#include "skill/options.h"

namespace zelvo::skill {

int cmd_position(const ParsedOptions& args);
int cmd_prepare(const ParsedOptions& args);
int cmd_consolidate(const ParsedOptions& args);
int cmd_classify_and_build_vex_jobs(const ParsedOptions& args);
int cmd_apply_verdicts_and_finalize(const ParsedOptions& args);
int cmd_run(const ParsedOptions& args);

}  // namespace zelvo::skill
