/*
 * Marks each LF-ended line of outside text with an indent and OUTSIDE_TEXT_MARK, and escapes every
 * other break that a splitlines-style reader would split at. marked reserves space and calls
 * append_marked, which cuts the text at LF and hands each line, LF included, to
 * append_kept_on_its_lines. That function walks the characters found by next_escaped, rewrites
 * only those that splits_a_line accepts through append_on_one_line, and copies the rest unchanged.
 */
#include "base/marked_text.h"

#include "base/controls.h"

namespace zelvo::base {

namespace {

// Whether `c`, found in `text`, breaks a line for a reader that splits as
// Python's splitlines does, other than at LF and CR LF.
bool splits_a_line(const EscapedChar& c, std::string_view text) {
  switch (c.code) {
    case '\r':
      // A CR directly before an LF is kept, because the LF already ends the line. A CR at the very
      // end of the text, as in "a\r", is escaped.
      return c.at + 1 >= text.size() || text[c.at + 1] != '\n';
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_kept_on_its_lines(std::string& out, std::string_view text) {
  for (std::size_t i = 0;;) {
    const EscapedChar c = next_escaped(text, i, LineBreaks::kEscaped);
    if (c.at == text.size()) {
      out.append(text.substr(i));
      return;
    }
    const std::size_t end = c.at + c.length;
    if (splits_a_line(c, text)) {
      out.append(text.substr(i, c.at - i));
      append_on_one_line(out, text.substr(c.at, c.length));
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
}

void append_marked(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t start = 0;;) {
    const std::size_t lf = text.find('\n', start);
    out += indent;
    out += OUTSIDE_TEXT_MARK;
    if (lf == std::string_view::npos) {
      append_kept_on_its_lines(out, text.substr(start));
      return;
    }
    // The line is passed with its LF, so a CR right before the LF can still see it and stays
    // unescaped.
    append_kept_on_its_lines(out, text.substr(start, lf + 1 - start));
    start = lf + 1;
  }
}

std::string marked(std::string_view text, std::string_view indent) {
  std::string out;
  out.reserve(text.size() + indent.size() + OUTSIDE_TEXT_MARK.size());
  append_marked(out, text, indent);
  return out;
}

}  // namespace zelvo::base
