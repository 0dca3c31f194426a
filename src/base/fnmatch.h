// Shell-style wildcard matching with Python's fnmatch rules.
#pragma once

#include <string_view>

namespace zelvo::base {

// Python's fnmatch.fnmatchcase: "*" matches any run (also across "/"), "?"
// one character, "[seq]" a set with ranges, "[!seq]" its complement; a
// backslash is an ordinary character. Matches code points, not bytes.
bool fnmatch(std::string_view name, std::string_view pattern);

}  // namespace zelvo::base
