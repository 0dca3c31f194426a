// Where the per-user state lives, and how a JSON state file there is written
// so that no reader ever sees it half written.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/value.h"

namespace zelvo::signals {

// Writes `data` to `path` in the compact one-line JSON form (", " and ": ",
// keys in order, ASCII only, no final newline) through a base::AtomicFile:
// a file of the destination's directory, nameless or under a temporary
// name ".<name>-<random>.tmp" made exclusively, renamed onto `path` in one
// atomic step. The destination ends with the permission bits `file_mode`,
// or 0600 when none is given; it never exists with other bits. The parent
// directory must exist. Nothing is synced to stable storage: the guarantee
// covers concurrent readers and writers, not a machine crash.
//
// Every failure propagates as a base::OSError kind naming the destination
// (a missing parent directory gives FileNotFoundError). On failure the
// destination keeps its former content and no temporary file is left
// behind, also when a signal ends the run.
void atomic_json_write(const std::string& path, const base::Value& data,
                       std::optional<mode_t> file_mode = std::nullopt);

namespace detail {

// The per-user configuration directory, <home>/.config/zelvo, fixed on first
// use from the home directory of that moment. Never created here. Throws
// base::ModuleLoadError when there is no home directory (and tries again on
// the next call).
const std::string& default_cache_dir();

}  // namespace detail

}  // namespace zelvo::signals
