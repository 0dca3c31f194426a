/*
 * Strips surrounding white space and one enclosing code fence from a reply, returning a view into
 * the caller's text.
 */
#include "core/reply_text.h"

#include "base/text.h"

namespace zelvo_core::detail {

std::string_view unfence(std::string_view text) {
  std::string_view t = zelvo::base::py_strip(text);
  if (zelvo::base::starts_with(t, "```")) {
    const std::size_t nl = t.find_first_of("\r\n");
    // A fence line with no line break after it leaves nothing, so "```" gives "".
    t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    t = zelvo::base::py_rstrip(t);
    if (zelvo::base::ends_with(t, "```")) t.remove_suffix(3);
  }
  return zelvo::base::py_strip(t);
}

}  // namespace zelvo_core::detail
