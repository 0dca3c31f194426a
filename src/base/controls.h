// Outside text made harmless for a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::base {

// The text with every character that a terminal would act on instead of
// showing written in a visible escaped form: C0 controls other than tab and
// line feed, and DEL, as \xNN (a carriage return as \r); C1 controls
// (U+0080 to U+009F, written as UTF-8) as \xNN; the bidirectional embedding,
// override and isolate characters (U+202A to U+202E, U+2066 to U+2069) as
// \uNNNN. Every other byte, invalid UTF-8 included, is kept as it is;
// a backslash is not doubled.
std::string escape_controls(std::string_view text);
// The same, appended to `out`.
void append_escaped_controls(std::string& out, std::string_view text);
// Whether escape_controls would change the text (cheap for text that holds
// no control: such text can be written as it is).
bool has_controls(std::string_view text);

// Outside text that is to stay within one line of ours (a path, a line of
// code, a reason): each line feed written as "\n", and the line and
// paragraph separators U+2028 and U+2029 as "\u2028" and "\u2029". Other
// controls are escape_controls' to make harmless.
std::string on_one_line(std::string_view text);

}  // namespace zelvo::base
