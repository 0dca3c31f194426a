// What the core's reply readers share about a model's reply text.
#pragma once

#include <string>
#include <string_view>

namespace zelvo_core::detail {

// The reply without surrounding white space and without one Markdown code
// fence around it: an opening "```" line (with or without a language) is
// dropped, and so is a closing "```" at the very end.
//
// A view into `text`, valid only while `text` lives: never pass a
// temporary. Its callers need a view, not a copy: each (the drift pass's
// parse_reply and the Nova strategy) parses the body at once from the
// reply it holds, and a reply may be as large as a fork may write (64 MiB),
// which a copy would hold twice.
std::string_view unfence(std::string_view text);

}  // namespace zelvo_core::detail
