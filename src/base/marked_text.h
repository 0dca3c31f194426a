// Outside text set among lines of our own, marked line by line.
//
// Where outside text (a reviewer's issue or suggestion, an author's
// criterion, a code line) stands on lines of its own between our labels and
// headings, every line of it begins with OUTSIDE_TEXT_MARK, and no line of
// ours ever does. A reader that knows our lines then finds each of them
// once, the real one: a copy of "Issue:" or of a listing's finding header
// inside a reviewer's text reads "│ Issue: ...", text and nothing else.
//
// Lines are split at LF (a CR right before it stays at the end of its line).
// Every other line break at which a reader may split a line (a lone CR, a
// vertical tab, a form feed, the separators U+001C to U+001E, NEL U+0085,
// U+2028 and U+2029, as Python's splitlines splits) is written in
// on_one_line's escaped form ("\r", "\x85", "\u2028", ...), so that the text
// stays on its marked line in a JSON prompt as in a text form, which escapes
// them in the same form: whatever a reader splits at, every line of the text
// begins with the mark. An empty line of the text is the mark alone ("│ "),
// so that the mark runs down the whole text without a gap. A line too long
// for a text form goes on over continued lines like any other of its lines;
// joined, they give the marked line back.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::base {

// U+2502 BOX DRAWINGS LIGHT VERTICAL and a space.
inline constexpr std::string_view OUTSIDE_TEXT_MARK = "\u2502 ";

// Appends every line of `text` as `indent`, OUTSIDE_TEXT_MARK and the
// line, the lines joined by LF and no LF after the last. An empty text is
// one marked empty line.
void append_marked(std::string& out, std::string_view text, std::string_view indent = {});
std::string marked(std::string_view text, std::string_view indent = {});

// Appends `text`, outside text whose lines stand in a prompt as they are
// (code lines, a diff), with every line break but LF and CR LF that a
// reader may split at escaped as append_marked escapes them: a reader finds
// the text's lines where they end at LF, and nowhere else.
void append_kept_on_its_lines(std::string& out, std::string_view text);

}  // namespace zelvo::base
