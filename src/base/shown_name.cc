/*
 * Decides how a path is shown on one line. A path passes through unchanged when is_plain_name
 * finds nothing that on_one_line escapes, no tab, no " (", no leading quote and no leading
 * continuation mark; otherwise it becomes a JSON string. ShownNames applies the same choice per
 * name and remembers whether any name came out quoted, so that note() can add QUOTED_NAME_NOTE.
 */
#include "base/shown_name.h"

#include "base/controls.h"
#include "base/hex.h"

namespace zelvo::base {

namespace {

// Appends `text`, which holds nothing that on_one_line escapes, inside a
// JSON string: a quote, a backslash and a tab escaped.
void append_json_plain(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
}

}  // namespace

bool is_plain_name(std::string_view path) {
  // When next_escaped from offset 0 lands at the end, no character in path needs escaping.
  return next_escaped(path, 0, LineBreaks::kEscaped).at == path.size() &&
         path.find('\t') == std::string_view::npos && path.find(" (") == std::string_view::npos &&
         !path.starts_with('"') && !path.starts_with(CONTINUED_LINE_MARK);
}

std::string json_quoted_name(std::string_view path) {
  std::string out = "\"";
  // Each pass copies the plain run up to the next escaped character, writes that character's
  // escape, then resumes past its length bytes.
  for (std::size_t i = 0;;) {
    const EscapedChar c = next_escaped(path, i, LineBreaks::kEscaped);
    append_json_plain(out, path.substr(i, c.at - i));
    if (c.at == path.size()) break;
    if (c.code == '\n') {
      out += "\\n";
    } else if (c.code == '\r') {
      out += "\\r";
    } else if (is_undecodable_byte(c.code)) {
      out += "\\x";
      // A byte that is not valid UTF-8 keeps its low byte, so a lone 0x9b becomes \x9b.
      append_hex(out, c.code & 0xFF, 2);
    } else {
      out += "\\u";
      append_hex(out, c.code, 4);
    }
    i = c.at + c.length;
  }
  out += '"';
  return out;
}

std::string shown_name(std::string_view path) {
  return is_plain_name(path) ? std::string(path) : json_quoted_name(path);
}

std::string ShownNames::operator()(std::string_view path) {
  if (is_plain_name(path)) return std::string(path);
  // any_quoted_ is never reset, so one quoted name is enough for note() to add the note.
  any_quoted_ = true;
  return json_quoted_name(path);
}

std::string ShownNames::note() const { return any_quoted_ ? "\n\n" + QUOTED_NAME_NOTE : std::string(); }

}  // namespace zelvo::base
