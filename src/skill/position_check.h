// The pieces of the `position` command: replaying one positioning fixture,
// cutting one file's section out of a unified diff, and classifying one line
// of a real diff.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/value.h"

namespace zelvo::skill {

// Classifies `line` of `file_path` in the diff file `diff_path` and prints
// the result; `platform` picks the parameter builder. 0 when the line
// anchors, 1 when it does not, 2 when the diff file or the file's section is
// not found.
int cmd_position_diff(const std::string& diff_path, const std::string& file_path, std::int64_t line,
                      const std::string& platform);

// The section of `file_path` in a unified diff: from its "diff --git" line up
// to the next one, lines and their endings unchanged; "" when there is none.
// A section whose new-side path equals `file_path` wins; only when no section
// has that path is the first header that merely contains `file_path` taken.
std::string extract_file_diff(std::string_view full_diff, std::string_view file_path);

// The new-side path of one file's section (from its "+++ b/" line, its
// "rename to" line or an unrenamed "diff --git a/P b/P" header; the old path
// of a deleted file), or "" when the section does not name one.
std::string new_side_path(std::string_view section);

// Runs one fixture: (passed, detail), the detail one or more lines each
// beginning with two spaces. Throws when the fixture cannot be read or
// parsed or lacks a required key.
std::pair<bool, std::string> check_fixture(const std::string& path);

// The fixture file's JSON (a mapping).
base::Value load_fixture(const std::string& path);

// The parent directory's name, "/", and the file name ("github/fixture_01.json");
// the file name alone when the path has no parent component.
std::string label(const std::string& path);

// Deep equality of JSON values as the fixture comparison needs it: mappings
// member by member whatever their order, lists item by item, integers and
// floats by numeric value; true and false are not numbers.
bool values_equal(const base::Value& a, const base::Value& b);

}  // namespace zelvo::skill
