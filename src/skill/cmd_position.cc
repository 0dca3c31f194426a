// The `position` subcommand: replays positioning fixtures through the
// position calculator and the parameter builders, or classifies one line of
// a real unified diff.
#include "skill/commands.h"

namespace zelvo::skill {

int cmd_position(const ParsedOptions& /*args*/) { return 2; }

}  // namespace zelvo::skill
