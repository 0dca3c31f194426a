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

// What begins a text form's continued line (U+21AA): a plain name never
// begins with it.
inline constexpr std::string_view CONTINUED_LINE_MARK = "\u21aa";

// How a path written as a JSON string reads: said wherever one may show.
inline constexpr std::string_view JSON_STRING_ESCAPES =
    "In it \\n stands for a line break, \\t for a tab, \\r for a carriage return, \\\" for a double quote, "
    "\\\\ for a backslash and \\uXXXX for the character of that code.";

// What a prompt or a text form that may show a quoted name says once, so
// that the fork reading it can turn such a name back into its path.
inline const std::string QUOTED_NAME_NOTE =
    "A file name in double quotes is written as a JSON string: the name holds characters that could not stand "
    "as they are on its line (such as a line break or a tab). " +
    std::string(JSON_STRING_ESCAPES) +
    " The file is the path the string stands for: Read the file by that path, and wherever your reply names the "
    "file, give that path.";

// The names of one job or prompt, shown one by one, and whether any of
// them showed quoted: the one place that decides whether the job carries
// QUOTED_NAME_NOTE.
class ShownNames {
 public:
  // shown_name(path), noting whether it is quoted.
  std::string operator()(std::string_view path);
  bool any_quoted() const { return any_quoted_; }
  // "\n\n" and QUOTED_NAME_NOTE when a name showed quoted, else nothing.
  std::string note() const;

 private:
  bool any_quoted_ = false;
};

}  // namespace zelvo::base
