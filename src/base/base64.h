// Base64 (standard alphabet, with padding).
#pragma once

#include <string>
#include <string_view>

namespace zelvo::base {

std::string base64_encode(std::string_view data);

}  // namespace zelvo::base
