// The display vocabulary of agents and severities: display names, emoji,
// the severity order, and a pattern fragment matching any severity emoji.
//
// All values are compile-time constants, shared by every reader and never
// changed. Emoji that carry the variation selector U+FE0F keep it: they are
// two code points each and are compared and matched as such.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace zelvo::logging::display {

// A fixed mapping from text to text that keeps its entries in order.
template <std::size_t N>
struct OrderedTable {
  std::array<std::pair<std::string_view, std::string_view>, N> entries;

  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return entries.begin(); }
  constexpr auto end() const { return entries.end(); }

  constexpr std::optional<std::string_view> find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  constexpr bool contains(std::string_view key) const { return find(key).has_value(); }
  // The value of `key`; a KeyError naming the key when there is none.
  std::string_view at(std::string_view key) const {
    if (auto v = find(key)) return *v;
    throw base::KeyError(std::string(key));
  }
  constexpr std::array<std::string_view, N> keys() const {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = entries[i].first;
    return out;
  }
};

inline constexpr OrderedTable<6> AGENT_DISPLAY_NAMES{{{
    {"leo", "Leo"},
    {"zara", "Zara"},
    {"kai", "Kai"},
    {"maya", "Maya"},
    {"nova", "Nova"},
    {"vex", "Vex"},
}}};

inline constexpr OrderedTable<6> AGENT_EMOJIS{{{
    {"leo", "\U0001F3D7\uFE0F"},   // building construction
    {"zara", "\U0001F512"},        // lock
    {"kai", "\u23F1\uFE0F"},       // stopwatch
    {"maya", "\u2728"},            // sparkles
    {"nova", "\U0001F31F"},        // glowing star
    {"vex", "\U0001F6A6"},         // vertical traffic light
}}};

inline constexpr OrderedTable<4> SEVERITY_EMOJIS{{{
    {"high", "\U0001F534"},      // red circle
    {"medium", "\U0001F7E1"},    // yellow circle
    {"low", "\U0001F535"},       // blue circle
    {"info", "\u2139\uFE0F"},    // information source
}}};

// Most severe first.
inline constexpr std::array<std::string_view, 4> SEVERITY_ORDER{"high", "medium", "low", "info"};

namespace detail {

// Characters that carry a meaning in a regular expression; each gets a
// backslash when a text is escaped for literal use.
constexpr bool is_pattern_special(char c) {
  for (char s : std::string_view("()[]{}?*+-|^$\\.&~# \t\n\r\v\f")) {
    if (c == s) return true;
  }
  return false;
}

template <std::size_t N>
constexpr std::size_t escaped_alternation_size(const OrderedTable<N>& table) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) ++n;
    for (char c : table.entries[i].second) n += is_pattern_special(c) ? 2 : 1;
  }
  return n;
}

// The table's values, each escaped for literal use in a pattern, joined by
// "|" in table order: no group, no anchor.
template <std::size_t Size, std::size_t N>
constexpr std::array<char, Size> escaped_alternation(const OrderedTable<N>& table) {
  std::array<char, Size> out{};
  std::size_t o = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out[o++] = '|';
    for (char c : table.entries[i].second) {
      if (is_pattern_special(c)) out[o++] = '\\';
      out[o++] = c;
    }
  }
  return out;
}

inline constexpr std::size_t kSeverityAltSize = escaped_alternation_size(SEVERITY_EMOJIS);
inline constexpr std::array<char, kSeverityAltSize> kSeverityAlt =
    escaped_alternation<kSeverityAltSize>(SEVERITY_EMOJIS);

}  // namespace detail

// The four severity emoji, escaped for a pattern and joined by "|"; a
// pattern that embeds it puts it inside a group of its own.
inline constexpr std::string_view SEVERITY_EMOJI_ALT{detail::kSeverityAlt.data(), detail::kSeverityAltSize};

}  // namespace zelvo::logging::display
