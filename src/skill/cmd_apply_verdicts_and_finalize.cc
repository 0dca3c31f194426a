// The `apply-verdicts-and-finalize` subcommand.
#include "base/errors.h"
#include "skill/commands.h"

namespace zelvo::skill {

int cmd_apply_verdicts_and_finalize(const ParsedOptions& /*args*/) {
  throw base::NotImplementedError("the apply-verdicts-and-finalize subcommand is not implemented yet");
}

}  // namespace zelvo::skill
