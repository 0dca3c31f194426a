/*
 * Checks the display tables byte for byte and in order, the lookups on them, and the severity
 * alternation both as text and as a working pattern.
 */
#include "logging/display.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace zelvo::logging::display {
namespace {

TEST(Display, TablesHoldTheExactCodePoints) {
  // Spelled out as UTF-8 bytes so that the comparison cannot hide a
  // missing variation selector.
  const std::pair<const char*, const char*> agents[] = {
      {"leo", "\xF0\x9F\x8F\x97\xEF\xB8\x8F"}, {"zara", "\xF0\x9F\x94\x92"},
      {"kai", "\xE2\x8F\xB1\xEF\xB8\x8F"},     {"maya", "\xE2\x9C\xA8"},
      {"nova", "\xF0\x9F\x8C\x9F"},            {"vex", "\xF0\x9F\x9A\xA6"}};
  const char* names[] = {"Leo", "Zara", "Kai", "Maya", "Nova", "Vex"};
  ASSERT_EQ(AGENT_EMOJIS.size(), 6u);
  ASSERT_EQ(AGENT_DISPLAY_NAMES.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    // Both agent tables must list their keys in the same order.
    EXPECT_EQ(AGENT_EMOJIS.entries[i].first, agents[i].first);
    EXPECT_EQ(AGENT_EMOJIS.entries[i].second, agents[i].second) << agents[i].first;
    EXPECT_EQ(AGENT_DISPLAY_NAMES.entries[i].first, agents[i].first);
    EXPECT_EQ(AGENT_DISPLAY_NAMES.entries[i].second, names[i]);
  }
  const std::pair<const char*, const char*> severities[] = {{"high", "\xF0\x9F\x94\xB4"},
                                                            {"medium", "\xF0\x9F\x9F\xA1"},
                                                            {"low", "\xF0\x9F\x94\xB5"},
                                                            {"info", "\xE2\x84\xB9\xEF\xB8\x8F"}};
  ASSERT_EQ(SEVERITY_EMOJIS.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(SEVERITY_EMOJIS.entries[i].first, severities[i].first);
    EXPECT_EQ(SEVERITY_EMOJIS.entries[i].second, severities[i].second);
    // SEVERITY_ORDER repeats the severity table's key order.
    EXPECT_EQ(SEVERITY_ORDER[i], severities[i].first);
  }
  EXPECT_EQ(AGENT_EMOJIS.at("kai"), agents[2].second);
  EXPECT_FALSE(AGENT_EMOJIS.find("bob").has_value());
  // find reports a missing key as empty; at throws instead.
  EXPECT_THROW(AGENT_EMOJIS.at("bob"), base::KeyError);
}

TEST(Display, SeverityAlternationMatchesEachEmojiAndNothingLess) {
  // No backslash appears: none of these bytes is in the special set, so escaping leaves them as
  // they are.
  EXPECT_EQ(SEVERITY_EMOJI_ALT,
            "\xF0\x9F\x94\xB4|\xF0\x9F\x9F\xA1|\xF0\x9F\x94\xB5|\xE2\x84\xB9\xEF\xB8\x8F");
  // Grouped, as the alternation needs when it is embedded in a pattern.
  const std::regex re("(" + std::string(SEVERITY_EMOJI_ALT) + ")");
  for (const auto& [key, emoji] : SEVERITY_EMOJIS) {
    EXPECT_TRUE(std::regex_match(std::string(emoji), re)) << key;
  }
  // regex_match must cover the whole string, so the shorter sequence matches no alternative.
  EXPECT_FALSE(std::regex_match(std::string("\xE2\x84\xB9"), re));  // U+2139 without U+FE0F
}

TEST(Display, AlternationEscapesPatternCharacters) {
  constexpr OrderedTable<3> table{{{{"a", "x.y"}, {"b", "(z)"}, {"c", "1|2"}}}};
  constexpr auto size = detail::escaped_alternation_size(table);
  constexpr auto chars = detail::escaped_alternation<size>(table);
  // Each special character gets one backslash: 4 + 5 + 4 characters plus two separators gives a
  // size of 15.
  EXPECT_EQ(std::string(chars.data(), size), "x\\.y|\\(z\\)|1\\|2");
}

}  // namespace
}  // namespace zelvo::logging::display
