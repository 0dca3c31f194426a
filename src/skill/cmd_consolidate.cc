// The `consolidate` subcommand.
#include "base/errors.h"
#include "skill/commands.h"

namespace zelvo::skill {

int cmd_consolidate(const ParsedOptions& /*args*/) {
  throw base::NotImplementedError("the consolidate subcommand is not implemented yet");
}

}  // namespace zelvo::skill
