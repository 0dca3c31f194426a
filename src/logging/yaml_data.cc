/*
 * Decides which YAML 1.1 type a plain scalar resolves to, and whether a parsed document holds only
 * plain data. Small Cursor-based matchers each follow one resolution pattern in a single forward
 * pass without recursion. resolve_plain tries them in a fixed order and falls back to text;
 * scalar_kind uses it only for untagged plain scalars. check_plain_data walks the tree with its
 * own stack and hands each node to check_node, which throws a YAML::RepresentationException at the
 * node's mark for anything a safe reader would refuse. check_text works on raw bytes and stands
 * apart from the node checks.
 */
#include "logging/yaml_data.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "base/utf8_decode.h"

namespace zelvo::logging::yaml_data {
namespace {

// A cursor over a scalar's text for the hand-written matchers below.
struct Cursor {
  // A view only: the text a cursor is built over must outlive it.
  std::string_view s;
  // Read position; the take methods never move it past s.size().
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  // False at the end of the text, so every loop built on it stops there.
  bool peek_in(std::string_view set) const { return i < s.size() && set.find(s[i]) != std::string_view::npos; }
  bool take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool take_in(std::string_view set) {
    if (!peek_in(set)) return false;
    ++i;
    return true;
  }
  // Any number of characters of `set`; how many were taken.
  std::size_t take_all(std::string_view set) {
    const std::size_t from = i;
    while (peek_in(set)) ++i;
    return i - from;
  }
  // substr clips at the end of the text, so a word longer than what remains never matches.
  bool take_word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsUnderscore = "0123456789_";

// (:[0-5]?[0-9])+ , at least one part.
bool take_sexagesimal_parts(Cursor& c) {
  std::size_t parts = 0;
  while (c.peek_in(":")) {
    const std::size_t at = c.i;
    ++c.i;
    // [0-5]?[0-9]: two digits when the first is 0-5 and a digit follows.
    if (c.i + 1 < c.s.size() && c.s[c.i] >= '0' && c.s[c.i] <= '5' && kDigits.find(c.s[c.i + 1]) != std::string_view::npos) {
      c.i += 2;
    } else if (c.take_in(kDigits)) {
    } else {
      // Rewinds to the colon so that a bare ":" is left for the caller, whose done() check then
      // fails.
      c.i = at;
      break;
    }
    ++parts;
  }
  return parts > 0;
}

// [eE][-+][0-9]+, when present; false when it starts but is incomplete.
bool take_exponent(Cursor& c) {
  if (!c.peek_in("eE")) return true;
  ++c.i;
  if (!c.take_in("-+")) return false;
  return c.take_all(kDigits) > 0;
}

bool is_bool_word(std::string_view v) {
  // Only these exact spellings count; mixed case such as "tRUE" resolves to text.
  static const std::set<std::string_view> words = {"yes", "Yes",  "YES",  "no",    "No",    "NO",
                                                   "true", "True", "TRUE", "false", "False", "FALSE",
                                                   "on",  "On",   "ON",   "off",   "Off",   "OFF"};
  return words.count(v) > 0;
}

// An empty value is null.
bool is_null_word(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

// [-+]?( 0b[01_]+ | 0[0-7_]+ | 0 | [1-9][0-9_]* | 0x[0-9a-fA-F_]+ | [1-9][0-9_]*(:[0-5]?[0-9])+ )
bool is_int_text(std::string_view v) {
  Cursor c{v};
  // The sign is optional and applies to every alternative below.
  c.take_in("-+");
  // Once the prefix is taken the result is final; "0b" with no digits is not an int.
  if (c.take_word("0b")) return c.take_all("01_") > 0 && c.done();
  if (c.take_word("0x")) return c.take_all("0123456789abcdefABCDEF_") > 0 && c.done();
  // A lone "0" or an octal run. "08" fails here and does not go on to the decimal alternative.
  if (c.take('0')) return c.done() || (c.take_all("01234567_") > 0 && c.done());
  // A decimal int must not start with 0, so "0_7" is handled only by the octal branch above.
  if (!c.take_in("123456789")) return false;
  c.take_all(kDigitsUnderscore);
  if (c.done()) return true;
  // "1:30" reaches this line after "1" and is an int.
  return take_sexagesimal_parts(c) && c.done();
}

// [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
// | \.[0-9_]+([eE][-+][0-9]+)?
// | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
// | [-+]?\.(inf|Inf|INF)
// | \.(nan|NaN|NAN)
bool is_float_text(std::string_view v) {
  Cursor c{v};
  // Only the unsigned forms begin with a point: ".5", "._", ".nan", ".inf".
  if (c.take('.')) {  // no sign
    for (std::string_view w : {"nan", "NaN", "NAN", "inf", "Inf", "INF"}) {
      // Compares the whole rest of the text, so ".nanx" does not match.
      if (v.substr(1) == w) return true;
    }
    return c.take_all(kDigitsUnderscore) > 0 && take_exponent(c) && c.done();
  }
  const bool signed_ = c.take_in("-+");
  // A signed point form can only be infinity; "-.nan" and "-.5" return false and resolve to text.
  if (signed_ && c.take('.')) {
    for (std::string_view w : {"inf", "Inf", "INF"}) {
      if (v.substr(c.i) == w) return true;
    }
    return false;
  }
  if (!c.take_in(kDigits)) return false;
  c.take_all(kDigitsUnderscore);
  // The fraction may be empty: "1." is a float.
  if (c.take('.')) {
    c.take_all(kDigitsUnderscore);
    return take_exponent(c) && c.done();
  }
  // Without a point, only a clock form followed by a point remains: "1:30.5".
  if (!take_sexagesimal_parts(c) || !c.take('.')) return false;
  c.take_all(kDigitsUnderscore);
  return c.done();
}

// [0-9]{n} for n in [min, max], as many as there are.
bool take_digits(Cursor& c, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < max && c.take_in(kDigits)) ++n;
  return n >= min;
}

// [0-9]{4}-[0-9]{2}-[0-9]{2}
// | [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}
//   (\.[0-9]*)?(([ \t]*)Z|[-+][0-9]{1,2}(:[0-9]{2})?)?
bool is_timestamp_text(std::string_view v) {
  Cursor c{v};
  if (!take_digits(c, 4, 4) || !c.take('-') || !take_digits(c, 1, 2) || !c.take('-') || !take_digits(c, 1, 2)) {
    return false;
  }
  // The date-only pattern needs a two-digit month and day. Four year digits plus two hyphens make
  // exactly 10 characters, so "2024-1-2" (size 8) resolves to text.
  if (c.done()) return v.size() == 10;  // the date alone has two-digit month and day
  // The separator is T, t, or a run of spaces and tabs.
  if (!c.take_in("Tt") && c.take_all(" \t") == 0) return false;
  if (!take_digits(c, 1, 2) || !c.take(':') || !take_digits(c, 2, 2) || !c.take(':') || !take_digits(c, 2, 2)) {
    return false;
  }
  if (c.take('.')) c.take_all(kDigits);
  if (c.done()) return true;
  // Blanks may precede Z but not a numeric offset, so the position is rewound if no Z follows
  // them.
  const std::size_t before_zone = c.i;
  c.take_all(" \t");
  if (c.take('Z')) return c.done();
  c.i = before_zone;
  if (!c.take_in("-+") || !take_digits(c, 1, 2)) return false;
  // A colon in the offset needs two digits after it; "-5" alone is accepted.
  if (c.take(':') && !take_digits(c, 2, 2)) return false;
  return c.done();
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// What the explicit standard scalar tags can read, as a safe reader reads
// them (underscores dropped, a sign allowed, letter case ignored for words).
std::string without_underscores_and_sign(std::string_view v) {
  std::string out;
  for (char ch : v) {
    if (ch != '_') out += ch;
  }
  if (!out.empty() && (out[0] == '-' || out[0] == '+')) out.erase(0, 1);
  return out;
}

bool all_in(std::string_view s, std::string_view set) {
  // Empty text is never "all in" a set, so "0x" and "" are unreadable.
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

bool readable_int(std::string_view text) {
  const std::string v = without_underscores_and_sign(text);
  if (v == "0") return true;
  if (v.starts_with("0b")) return all_in(std::string_view(v).substr(2), "01");
  if (v.starts_with("0x")) return all_in(std::string_view(v).substr(2), "0123456789abcdefABCDEF");
  if (v.starts_with("0")) return all_in(v, "01234567");
  // Each colon-separated part must be plain digits of any size, with no 0-5 limit. An empty part,
  // as in "1:", fails.
  if (v.find(':') != std::string::npos) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = v.find(':', from);
      if (!all_in(std::string_view(v).substr(from, colon - from), kDigits)) return false;
      if (colon == std::string::npos) return true;
      from = colon + 1;
    }
  }
  return all_in(v, kDigits);
}

// A decimal number as a float reader takes it: digits with at most one
// point (at least one digit), then an optional exponent.
bool decimal_float(std::string_view v) {
  Cursor c{v};
  const std::size_t whole = c.take_all(kDigits);
  std::size_t fraction = 0;
  if (c.take('.')) fraction = c.take_all(kDigits);
  if (whole + fraction == 0) return false;
  if (c.take_in("eE")) {
    c.take_in("-+");
    if (c.take_all(kDigits) == 0) return false;
  }
  return c.done();
}

bool readable_float(std::string_view text) {
  // Lowercased, so "1E5", ".INF" and ".NaN" all pass. "inf", "infinity" and "nan" are also taken
  // without a point.
  const std::string v = base::to_lower_ascii(without_underscores_and_sign(text));
  if (v == ".inf" || v == ".nan" || v == "inf" || v == "infinity" || v == "nan") return true;
  if (v.find(':') != std::string::npos) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = v.find(':', from);
      // Each clock part must itself be a decimal number; an empty part fails.
      if (!decimal_float(std::string_view(v).substr(from, colon - from))) return false;
      if (colon == std::string::npos) return true;
      from = colon + 1;
    }
  }
  return decimal_float(v);
}

bool readable_bool(std::string_view text) {
  // Any letter case is accepted: "oFF" is readable, "maybe" is not.
  const std::string v = base::to_lower_ascii(text);
  return v == "yes" || v == "no" || v == "true" || v == "false" || v == "on" || v == "off";
}

// Base64 as a lenient decoder takes it: characters outside the alphabet
// are skipped, and the data characters must fill whole groups of four.
bool readable_binary(std::string_view text) {
  std::size_t data = 0;
  std::size_t padding = 0;
  for (unsigned char ch : text) {
    // Any byte of 0x80 or more refuses the text.
    if (ch >= 0x80) return false;  // not ASCII
    if (std::isalnum(ch) || ch == '+' || ch == '/') {
      // Data after padding is refused, e.g. "aG=k".
      if (padding > 0) return false;
      ++data;
    } else if (ch == '=') {
      ++padding;
    }
  }
  // Needed on its own: "a===" has one data character and three pads, a sum of 4, but one character
  // cannot make a byte.
  if (data % 4 == 1) return false;
  // "aGk=" has 3 data and 1 pad, a sum of 4, so it is accepted. Unpadded "aGk" (3 data) is
  // refused.
  return padding == 0 ? data % 4 == 0 : (data + padding) % 4 == 0;
}

[[noreturn]] void refuse(const YAML::Node& n, const std::string& message) {
  // The exception carries the node's mark, so its text starts with the place, as the tests check.
  throw YAML::RepresentationException(n.Mark(), message);
}

std::string shape(const YAML::Node& n) {
  // A null node falls through to "scalar".
  if (n.IsMap()) return "mapping";
  if (n.IsSequence()) return "sequence";
  return "scalar";
}

void check_node(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  // Untagged ("?"), quoted or "!" (a text), or an empty value.
  if (tag.empty() || tag == "?" || tag == "!") {
    if (n.IsScalar() && tag == "?" && n.Scalar() == "=") {
      // A plain "=" resolves to the value type, which a safe reader cannot build.
      refuse(n, "could not determine a constructor for the tag 'tag:yaml.org,2002:value'");
    }
    return;
  }
  // Local tags such as "!custom" give an empty name and so reach the refusal at the end.
  const std::string name = tag.starts_with(kTagPrefix) ? tag.substr(kTagPrefix.size()) : std::string();
  auto expect = [&](bool scalar, bool map, bool seq) {
    // A null node counts as a scalar, so "!!null" or "!!str" with an empty value passes.
    if ((scalar && (n.IsScalar() || n.IsNull())) || (map && n.IsMap()) || (seq && n.IsSequence())) return;
    // The message names the first allowed shape; every call allows exactly one.
    refuse(n, "expected a " + std::string(scalar ? "scalar" : map ? "mapping" : "sequence") + " node for the tag '" +
                  tag + "', but found " + shape(n));
  };
  auto value_for = [&](bool readable) {
    if (!readable) refuse(n, "invalid value for the tag '" + tag + "': " + base::quoted(n.Scalar()));
  };
  // Both accept any scalar text; "!!null x" is accepted.
  if (name == "str" || name == "null") return expect(true, false, false);
  // A set is written as a mapping with null values.
  if (name == "map" || name == "set") return expect(false, true, false);
  if (name == "seq") return expect(false, false, true);
  if (name == "omap" || name == "pairs") {
    expect(false, false, true);
    for (const auto& item : n) {
      // Each item must be a single-entry mapping; repeated keys across items are not checked.
      if (!item.IsMap() || item.size() != 1) {
        refuse(item, "expected a mapping of length 1 in the sequence of the tag '" + tag + "'");
      }
    }
    return;
  }
  if (name == "int" || name == "float" || name == "bool" || name == "binary" || name == "timestamp") {
    expect(true, false, false);
    // An empty value is read as empty text. Binary accepts it (zero groups); int, float, bool and
    // timestamp refuse it.
    const std::string v = n.IsNull() ? std::string() : n.Scalar();
    if (name == "int") return value_for(readable_int(v));
    if (name == "float") return value_for(readable_float(v));
    if (name == "bool") return value_for(readable_bool(v));
    if (name == "binary") return value_for(readable_binary(v));
    // A timestamp tag uses the same matcher as plain resolution, so it is exactly as strict.
    return value_for(is_timestamp_text(v));
  }
  refuse(n, "could not determine a constructor for the tag '" + tag + "'");
}

}  // namespace

ScalarKind resolve_plain(std::string_view v) {
  // The first matcher that accepts wins, in the same order as the regex reference in the tests. ""
  // is null, "0" is int, "1:30.5" is float.
  if (is_bool_word(v)) return ScalarKind::Bool;
  if (is_null_word(v)) return ScalarKind::Null;
  if (is_int_text(v)) return ScalarKind::Int;
  if (is_float_text(v)) return ScalarKind::Float;
  if (is_timestamp_text(v)) return ScalarKind::Timestamp;
  return ScalarKind::Str;
}

ScalarKind scalar_kind(const YAML::Node& n) {
  // Tested before the tag, so an empty value is Null whatever it is tagged.
  if (n.IsNull()) return ScalarKind::Null;
  if (!n.IsScalar()) return ScalarKind::Other;
  const std::string& tag = n.Tag();
  // A quoted "1" stays text.
  if (tag == "!") return ScalarKind::Str;  // quoted
  if (tag == "tag:yaml.org,2002:str") return ScalarKind::Str;
  if (tag == "tag:yaml.org,2002:bool") return ScalarKind::Bool;
  if (tag == "tag:yaml.org,2002:int") return ScalarKind::Int;
  if (tag == "tag:yaml.org,2002:float") return ScalarKind::Float;
  if (tag == "tag:yaml.org,2002:null") return ScalarKind::Null;
  // Any other tag gives Other, including the standard !!timestamp and !!binary.
  if (tag != "?" && !tag.empty()) return ScalarKind::Other;
  return resolve_plain(n.Scalar());
}

void check_text(std::string_view text) {
  // Validity is checked first, so the step loop below only ever walks valid UTF-8.
  if (const std::optional<base::Utf8Fault> fault = base::first_utf8_fault(text)) {
    throw base::ValueError(fault->message);
  }
  // i is a byte offset, and that is the position the message reports: "a\x01" is at position 1.
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Step step = base::utf8_step(text, i);
    const char32_t cp = step.code_point;
    // The allowed set has no range covering surrogates, U+FFFE or U+FFFF.
    const bool allowed = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
                         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!allowed) {
      char buf[112];
      std::snprintf(buf, sizeof buf, "unacceptable character #x%04x: special characters are not allowed, position %zu",
                    static_cast<unsigned>(cp), i);
      throw base::ValueError(buf);
    }
    i += step.length;
  }
}

void check_plain_data(const YAML::Node& root) {
  // Walked in document order with a stack of its own. A collection reached
  // again through an alias (a recursive document included) is walked once:
  // collections are told apart by their place in the text and, among those
  // at the same place, by identity.
  std::vector<YAML::Node> pending = {root};
  std::map<std::pair<std::size_t, int>, std::vector<YAML::Node>> walked;
  while (!pending.empty()) {
    // The stack is taken by value before popping, so the copy stays usable.
    const YAML::Node n = pending.back();
    pending.pop_back();
    // Undefined nodes are skipped rather than checked.
    if (!n.IsDefined()) continue;
    check_node(n);
    // Scalars are checked on every visit, including through aliases; only collections are skipped
    // when seen again.
    if (!n.IsMap() && !n.IsSequence()) continue;
    // Keyed by text position and node type.
    auto& same_place = walked[{static_cast<std::size_t>(n.Mark().pos), static_cast<int>(n.Type())}];
    if (std::any_of(same_place.begin(), same_place.end(), [&](const YAML::Node& m) { return m.is(n); })) continue;
    same_place.push_back(n);
    std::vector<YAML::Node> children;
    if (n.IsMap()) {
      for (const auto& kv : n) {
        // Keys are checked as well, so "!x k: v" is refused.
        children.push_back(kv.first);
        children.push_back(kv.second);
      }
    } else {
      for (const auto& item : n) children.push_back(item);
    }
    // Pushed in reverse so the first child is popped first. The walk then follows document order,
    // and the first node thrown for is the first bad one in the text.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

}  // namespace zelvo::logging::yaml_data
