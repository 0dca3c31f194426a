// Pieces of git's unified diff text that several readers of diffs share.
#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace zelvo::base
