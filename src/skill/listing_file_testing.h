// The listing file read as the host reads it, shared by its unit tests and
// its end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/read_tool_testing.h"
#include "base/testing.h"
#include "base/text.h"

namespace zelvo::skill::testing {

// The listing file at `path` as the host reads it: line 1 alone, then page
// by page in the pages line 1 names, with the Read tool (which cuts every
// line after 2,000 characters and refuses a page over its size bound),
// each continued piece joined to the line before it. Checks that line 1
// counts every line, that every page is taken, that no line is longer
// than 1,000 characters, and that the heading follows the mark's line and
// the end line comes last, both with the token line 1 names. The lines
// between the heading and the end line.
inline std::vector<std::string> read_listing_as_host(const std::string& path) {
  const std::string mark = "\u21aa";
  const std::vector<std::string> file = zelvo::testing::lf_lines(zelvo::testing::read_file(path));
  const auto first_call = zelvo::testing::read_call(file, 1, 1);
  EXPECT_TRUE(first_call && first_call->size() == 1);
  if (!first_call || first_call->empty()) return {};
  const std::string first = first_call->front().substr(first_call->front().find('\t') + 1);
  std::smatch m;
  const std::regex said(
      "^This listing has (\\d+) lines; read all of them in pages of (\\d+) lines .* up to its last line, \"=== END OF "
      "LISTING \u00b7 ([0-9a-f]{8}) ===\"\\. Its token is \\3: ");
  EXPECT_TRUE(std::regex_search(first, m, said)) << first;
  if (m.empty()) return {};
  const std::size_t count = std::stoul(m[1]);
  const std::size_t page = std::stoul(m[2]);
  const std::string token = m[3];
  EXPECT_EQ(count, file.size());
  std::vector<std::string> seen;
  for (std::size_t offset = 1; offset <= count; offset += page) {
    const auto call = zelvo::testing::read_call(file, offset, page);
    EXPECT_TRUE(call) << "the page at line " << offset << " of " << page << " lines is refused";
    if (!call) return {};
    for (const std::string& shown : *call) seen.push_back(shown.substr(shown.find('\t') + 1));
  }
  EXPECT_EQ(seen.size(), count);
  for (const std::string& line : seen) EXPECT_LE(base::code_point_count(line), 1000u) << line.substr(0, 200);
  const std::vector<std::string> joined = zelvo::testing::joined_continuations(seen, mark);
  EXPECT_GE(joined.size(), 4u);
  if (joined.size() < 4) return {};
  EXPECT_TRUE(joined[1].starts_with("A line that begins with " + mark + " goes on from the line before it"));
  EXPECT_EQ(joined[2], "=== OUTPUT \u00b7 " + token + " ===");
  EXPECT_EQ(joined.back(), "=== END OF LISTING \u00b7 " + token + " ===");
  return {joined.begin() + 3, joined.end() - 1};
}

}  // namespace zelvo::skill::testing
