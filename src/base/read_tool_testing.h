// The host's Read tool as the tests meet it, for the text forms a fork or
// the host reads page by page: shared by the unit tests and the
// end-to-end tests.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::testing {

// A line as the Read tool shows it: its first 2,000 characters.
inline std::string read_tool_cut(std::string_view line) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars++ == 2000) return std::string(line.substr(0, i));
  }
  return std::string(line);
}

// One call of the Read tool on `file` (its lines, split at LF alone):
// lines offset..offset+limit-1 (1-based, at most 2,000), each shown as
// "<number, 6 wide><tab><line>" with the line cut after 2,000 characters;
// nothing when the result passes 40,000 bytes and the call is refused.
inline std::optional<std::vector<std::string>> read_call(const std::vector<std::string>& file, std::size_t offset,
                                                         std::size_t limit) {
  std::vector<std::string> shown;
  std::size_t bytes = 0;
  for (std::size_t n = offset; n < offset + std::min<std::size_t>(limit, 2000) && n <= file.size(); ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "%6zu\t", n);
    shown.push_back(number + read_tool_cut(file[n - 1]));
    bytes += shown.back().size() + 1;
  }
  if (bytes > 40000) return std::nullopt;
  return shown;
}

// Lines as a reader of a text form takes them: each line that begins with
// `mark` (the first one aside) joined without its mark to the line before
// it.
inline std::vector<std::string> joined_continuations(const std::vector<std::string>& lines, std::string_view mark) {
  std::vector<std::string> joined;
  for (const std::string& line : lines) {
    if (!joined.empty() && line.starts_with(mark)) {
      joined.back() += line.substr(mark.size());
    } else {
      joined.push_back(line);
    }
  }
  return joined;
}

}  // namespace zelvo::testing
