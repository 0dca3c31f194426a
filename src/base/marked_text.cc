#include "base/marked_text.h"

namespace zelvo::base {

void append_marked(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t start = 0;;) {
    const std::size_t lf = text.find('\n', start);
    out += indent;
    out += OUTSIDE_TEXT_MARK;
    if (lf == std::string_view::npos) {
      out += text.substr(start);
      return;
    }
    out += text.substr(start, lf + 1 - start);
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
