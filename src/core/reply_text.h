// What the core's reply readers share about a model's reply text.
#pragma once

#include <string>
#include <string_view>

namespace zelvo_core::detail {

// The reply without surrounding white space and without one Markdown code
// fence around it: an opening "```" line (with or without a language) is
// dropped, and so is a closing "```" at the very end. A view into `text`:
// a large reply is not copied.
std::string_view unfence(std::string_view text);

}  // namespace zelvo_core::detail
