// One form for a file's name wherever our own lines show it (the File:
// lines and the file lists of the jobs' text forms, the Vex task, the
// listing, messages): the name as it is when nothing in it could be taken
// for something else, else a JSON string that gives the path back.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::base {

// Whether `path` shows as it is: on_one_line leaves it unchanged, it holds
// no tab and not the two characters " (" (so that in "File: <name>
// (<kind>)" a name ends at the first " ("), and it begins neither with a
// double quote (which begins the other form) nor with U+21AA (which begins
// a text form's continued line).
bool is_plain_name(std::string_view path);

// `path` as a JSON string in double quotes: a line feed, a tab and a
// carriage return as \n, \t and \r, a double quote and a backslash with a
// backslash before them, every other character that on_one_line escapes as
// \uXXXX, and every other character as it is (UTF-8 kept). A byte that is
// not part of valid UTF-8, which no JSON string can hold, is written \xNN.
// Decoding the result as JSON gives the path back whenever it is UTF-8.
std::string json_quoted_name(std::string_view path);

// A changed file's name as our lines show it: the path itself when it is
// plain (is_plain_name), else json_quoted_name(path). Two different paths
// never show alike.
std::string shown_name(std::string_view path);

// What a prompt or a text form that may show a quoted name says once, so
// that the fork reading it can turn such a name back into its path.
inline constexpr std::string_view QUOTED_NAME_NOTE =
    "A file name in double quotes is written as a JSON string: the name holds characters that could not stand "
    "as they are on its line (such as a line break or a tab). In it \\n stands for a line break, \\t for a tab, "
    "\\r for a carriage return, \\\" for a double quote, \\\\ for a backslash and \\uXXXX for the character of "
    "that code. The file is the path the string stands for: Read the file by that path, and wherever your reply "
    "names the file, give that path.";

}  // namespace zelvo::base
