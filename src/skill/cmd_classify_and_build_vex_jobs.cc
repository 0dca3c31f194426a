// The `classify-and-build-vex-jobs` subcommand.
#include "base/errors.h"
#include "skill/commands.h"

namespace zelvo::skill {

int cmd_classify_and_build_vex_jobs(const ParsedOptions& /*args*/) {
  throw base::NotImplementedError("the classify-and-build-vex-jobs subcommand is not implemented yet");
}

}  // namespace zelvo::skill
