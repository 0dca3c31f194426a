// The `prepare` subcommand.
#include "base/errors.h"
#include "skill/commands.h"

namespace zelvo::skill {

int cmd_prepare(const ParsedOptions& /*args*/) {
  throw base::NotImplementedError("the prepare subcommand is not implemented yet");
}

}  // namespace zelvo::skill
