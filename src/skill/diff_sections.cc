/*
 * Derives a diff section's key from its header lines, and turns CR LF line ends into LF.
 * section_key makes one pass over the extended header, keeping the first "+++", "rename to" and
 * "copy to" paths, and prefers them in that order before it falls back to parsing the "diff --git"
 * line.
 */
#include "skill/diff_sections.h"

#include "base/diff_text.h"

namespace zelvo::skill {

using base::starts_with;

std::optional<std::string> section_key(std::string_view section) {
  base::LineCursor cursor(section);
  std::string_view header;
  if (!cursor.next(header)) return std::nullopt;
  // For example "diff --git a/x" has three words and gives no key.
  if (base::py_split_whitespace(header).size() < 4) return std::nullopt;

  std::optional<std::string> plus, rename_to, copy_to;
  std::string_view line;
  while (cursor.next(line)) {
    if (starts_with(line, "@@")) break;  // the hunks begin: no header lines beyond
    if (!plus && starts_with(line, "+++ ")) {
      plus = base::file_line_path(line.substr(4), "b/");
    } else if (!rename_to && starts_with(line, "rename to ")) {
      rename_to = base::unquote_git_path(line.substr(10));
    } else if (!copy_to && starts_with(line, "copy to ")) {
      copy_to = base::unquote_git_path(line.substr(8));
    }
  }
  if (plus) return plus;
  if (rename_to) return rename_to;
  if (copy_to) return copy_to;
  // What is left after this, for example "a/x y b/x y", is the text that diff_header_paths splits.
  std::string_view rest = header.substr(std::string_view("diff --git").size());
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return base::diff_header_paths(rest).new_path;
}

std::string normalize_line_ends(std::string text) {
  // Text with no CR LF is returned unchanged; otherwise compaction starts at the first CR LF,
  // since everything before it is already in place.
  std::size_t r = text.find("\r\n");
  if (r == std::string::npos) return text;
  std::size_t w = r;
  for (; r < text.size(); ++r) {
    // In "\r\r\n\n\r" only the second CR precedes an LF, so the result is "\r\n\n\r".
    if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;  // the LF follows
    text[w++] = text[r];
  }
  text.resize(w);
  return text;
}

}  // namespace zelvo::skill
