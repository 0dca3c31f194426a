// Pieces of git's unified diff text that several readers of diffs share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::base {

// The numbers of one hunk header,
// "@@ -old_start[,old_count] +new_start[,new_count] @@" (an omitted count
// is 1).
struct HunkRange {
  std::int64_t old_start = 0;
  std::int64_t old_count = 0;
  std::int64_t new_start = 0;
  std::int64_t new_count = 0;

  bool operator==(const HunkRange&) const = default;
};

// Reads the hunk header at the start of `line`; anything may follow its
// closing " @@". Each number is one or more ASCII digits and must fit a
// signed 64-bit integer: a line whose numbers are too large is no header.
std::optional<HunkRange> parse_hunk_header(std::string_view line);

// A file-header line of a section ("+++", "---", "diff --git", "index "),
// which readers of hunks skip outside a hunk's counted body.
inline bool is_file_header_line(std::string_view line) {
  if (line.empty()) return false;
  switch (line.front()) {
    case '+': return line.starts_with("+++");
    case '-': return line.starts_with("---");
    case 'd': return line.starts_with("diff --git");
    case 'i': return line.starts_with("index ");
    default: return false;
  }
}

// Paths in a section's header lines -------------------------------------------

// Git writes a path that holds unusual characters (control characters, a
// double quote, a backslash, non-ASCII bytes unless told otherwise) between
// double quotes with C-style escapes. This resolves the escapes of the text
// between the quotes: \a \b \t \n \v \f \r, one to three octal digits
// (one byte), and any other escaped character (\" and \\ among them)
// standing for itself. A backslash at the very end stays as it is.
std::string unescape_c_style(std::string_view body);

// The place of the closing quote of the quoted token whose opening quote is
// text[open]: the next double quote not escaped by a backslash; npos when
// there is none.
std::size_t closing_quote(std::string_view text, std::size_t open);

// A path as git writes it after "rename to ", "copy to " and the like:
// text that begins and ends with a double quote is unquoted; any other text
// comes back unchanged.
std::string unquote_git_path(std::string_view text);

// The path of a "--- " or "+++ " line (`rest` is the text after those four
// characters): git's trailing tab (written after a name with a space)
// dropped, the quoting undone, one leading `prefix` ("a/" or "b/") removed.
// Nothing for /dev/null.
std::optional<std::string> file_line_path(std::string_view rest, std::string_view prefix);

struct HeaderPaths {
  std::string old_path;
  std::string new_path;
};

// The two paths of "diff --git a/OLD b/NEW" without their prefixes (`rest`
// is the text after "diff --git "). Quoted sides are read exactly. Unquoted,
// "a/P b/P" gives P on both sides when the two halves are equal (spaces in P
// allowed); otherwise the text splits at the first " b/", and without one
// both sides are the whole text less a leading "a/".
HeaderPaths diff_header_paths(std::string_view rest);

}  // namespace zelvo::base
