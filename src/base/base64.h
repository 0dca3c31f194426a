// Base64 (standard alphabet, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::base {

std::string base64_encode(std::string_view data);
// Nothing when the text is not valid Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zelvo::base
