// Reading a JSON file whole, with the file named in every error.
#pragma once

#include <string>

#include "base/value.h"

namespace zelvo::base {

// The JSON value of the file at `path` (UTF-8 text, nesting capped as for
// any outside JSON). A file that cannot be read throws its OSError, which
// names it; text that is not JSON throws DecodeError with the parser's
// reason followed by " in " and the path in quoted form, e.g.
// "Expecting value: line 1 column 1 (char 0) in 'jobs/manifest.json'".
Value load_json_file(const std::string& path);

}  // namespace zelvo::base
