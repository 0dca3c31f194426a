/*
 * Path-text helpers that follow pathlib. normalize_path_text rebuilds a path from its root and its
 * non-empty, non-"." components. join_path_text appends a name to that normalised directory, and
 * base_name returns whatever follows the last slash.
 */
#include "base/path.h"

#include <vector>

namespace zelvo::base {

std::string normalize_path_text(std::string_view p) {
  std::string root;
  if (p.starts_with("//") && !p.starts_with("///")) root = "//";
  else if (p.starts_with("/")) root = "/";
  std::string out = root;
  bool first = true;
  std::size_t i = 0;
  // Running up to i == size also takes the final component. For example, "x//y/" splits into x,
  // "", y and "", which gives "x/y".
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!first) out += '/';
      out.append(part);
      first = false;
    }
    i = j + 1;
  }
  if (out.empty()) return ".";
  return out;
}

std::string join_path_text(std::string_view dir, std::string_view name) {
  std::string out = normalize_path_text(dir);
  // As pathlib joins: "." contributes nothing.
  if (out == ".") return std::string(name);
  // After normalising, only the bare roots "/" and "//" end in a slash, so no second slash is
  // added after them.
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string_view base_name(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace zelvo::base
