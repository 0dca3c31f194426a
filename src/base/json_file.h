// Reading a JSON file whole, with the file named in every error.
#pragma once

#include <cstdint>
#include <string>

#include "base/value.h"

namespace zelvo::base {

// The JSON value of the file at `path` (UTF-8 text, nesting capped as for
// any outside JSON), read only when it holds at most `max_bytes`
// (read_file_within). A file that cannot be read, or is too large,
// throws its OSError, which names it; so does memory that runs out while
// it is read or parsed. Text that is not JSON throws DecodeError with the
// parser's reason followed by " in " and the path in quoted form, e.g.
// "Expecting value: line 1 column 1 (char 0) in 'jobs/manifest.json'".
Value load_json_file(const std::string& path, std::uint64_t max_bytes);

// The text of the JSON file at `path`, unparsed: as read_text_file_within
// (memory that runs out named as load_json_file names it), but a text that
// is not UTF-8 is named as load_json_file names a syntax error, e.g.
// "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte in
// 'jobs/manifest.json'".
std::string read_json_text(const std::string& path, std::uint64_t max_bytes);

}  // namespace zelvo::base
