// The sections of a whole diff, as the splitter hands them on: shared by
// the tests of the splitter and of the intake built on it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skill/diff_sections.h"

namespace zelvo::skill::testing {

using Sections = std::vector<std::pair<std::string, std::string>>;

// Each section of the whole text `diff` under its key, in the order the
// splitter hands them on (a path met again appears again).
inline Sections sections_of(std::string_view diff) {
  Sections out;
  SectionSplitter splitter(
      [&out](std::string key, std::string_view section) { out.emplace_back(std::move(key), std::string(section)); });
  splitter.advance(diff, true);
  return out;
}

}  // namespace zelvo::skill::testing
