// Outside text made harmless for a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::base {

// The text with every character that a terminal would act on instead of
// showing written in a visible escaped form: C0 controls other than tab and
// line feed, and DEL, as \xNN (a carriage return as \r); C1 controls
// (U+0080 to U+009F, written as UTF-8) as \xNN; the bidirectional embedding,
// override and isolate characters (U+202A to U+202E, U+2066 to U+2069) as
// \uNNNN; and every byte that is not part of valid UTF-8 (a lone
// continuation byte, a cut or overlong sequence, a surrogate, a byte that
// never occurs in UTF-8) as \xNN, one escape per byte, as the quoted form
// writes it. Every other character is kept as it is; a backslash is not
// doubled. The result is valid UTF-8; escaping it again changes nothing.
std::string escape_controls(std::string_view text);
// The same, appended to `out`.
void append_escaped_controls(std::string& out, std::string_view text);
// Whether escape_controls would change the text (cheap for text that holds
// no control: such text can be written as it is).
bool has_controls(std::string_view text);

// Outside text that is to stay within one line of ours (a path, a line of
// code, a reason, a reviewer's message): everything escape_controls
// escapes, written the same way, and also whatever starts a new line: a
// line feed as "\n", and the line and paragraph separators U+2028 and
// U+2029 as "\u2028" and "\u2029" (a carriage return, a vertical tab, a
// form feed and U+0085 are controls already). A tab stays. The result holds
// no line break of any kind and nothing a terminal acts on; escaping it
// again changes nothing.
std::string on_one_line(std::string_view text);
void append_on_one_line(std::string& out, std::string_view text);

// How next_escaped gives a byte that is not part of valid UTF-8: as the
// code point kUndecodableByte + the byte (U+DC80 to U+DCFF), which no valid
// UTF-8 holds (surrogates are not characters).
inline constexpr char32_t kUndecodableByte = 0xDC00;
constexpr bool is_undecodable_byte(char32_t code) { return code >= 0xDC80 && code <= 0xDCFF; }

// Whether a line feed and the separators are kept (escape_controls) or
// escaped too (on_one_line).
enum class LineBreaks { kKept, kEscaped };

// A character that the escapers write escaped, as found by next_escaped.
struct EscapedChar {
  std::size_t at;      // its first byte; the text's size when there is none
  std::size_t length;  // its bytes (1 to 3)
  char32_t code;       // its code point, or kUndecodableByte + the byte
};

// The first character from `from` on that escape_controls (kKept) or
// on_one_line (kEscaped) writes escaped. The one decoder behind both, for
// any other form that must escape the same characters (such as a JSON
// string). A byte that is not part of valid UTF-8 is always such a
// character, of length 1; the bytes of a valid sequence are never taken
// apart.
EscapedChar next_escaped(std::string_view text, std::size_t from, LineBreaks breaks);

}  // namespace zelvo::base
