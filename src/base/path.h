// Path texts.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::base {

// The pathlib form of a path text: repeated separators and "." components
// dropped, ".." kept, no trailing separator, a relative path stays relative,
// the empty path and "." become ".". Like pathlib, exactly two leading
// slashes are kept.
std::string normalize_path_text(std::string_view p);

// `dir` joined with `name` the way the pipeline writes paths into its files:
// the normalised directory, "/", the name ("." adds nothing, as with pathlib).
std::string join_path_text(std::string_view dir, std::string_view name);

// Last path component ("a/b/c.txt" -> "c.txt").
std::string_view base_name(std::string_view p);

}  // namespace zelvo::base
