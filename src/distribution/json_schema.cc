/*
 * Validates JSON instances against a JSON Schema. Validator's constructor stores the schema and
 * walks it once to index embedded resources by "$id", anchors by "uri#name", and compiled
 * patterns; this index is only read afterwards. Each errors() call creates an Evaluator whose eval
 * applies every keyword of a schema object to the instance, recursing through subschemas and
 * references. Eval collects ValidationErrors plus Annotations about which properties and items
 * were covered, and unevaluatedProperties and unevaluatedItems read those annotations after all
 * sibling keywords have run. References are resolved with URI reference resolution and JSON
 * pointers inside the one schema document. Patterns are translated from ECMA-262 syntax to PCRE2
 * before compiling.
 */
#include "distribution/json_schema.h"

// pcre2.h requires the code unit width to be set before it is included. 8 selects the 8-bit
// functions, so plain UTF-8 std::string data can be passed in directly.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace zelvo::distribution::json_schema {

using base::Value;

namespace {

// --- URIs (RFC 3986 reference resolution) ---------------------------------------

struct Uri {
  // The optional parts keep an absent component apart from an empty one; for example, "x?" has an
  // empty query while "x" has none. This lets to_string reassemble exactly what was parsed.
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

Uri parse_uri(std::string_view s) {
  Uri u;
  // scheme: a non-empty run free of ":/?#" ended by ":".
  const std::size_t colon = s.find_first_of(":/?#");
  // The first of ":/?#" must be the colon and must not be at position 0. So "a/b:c" has no scheme,
  // and neither does ":x".
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
    u.scheme = std::string(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    const std::size_t end = s.find_first_of("/?#");
    u.authority = std::string(s.substr(0, end));
    // The authority runs up to the next '/', '?' or '#', or to the end when none follows.
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  // The fragment is cut off before the query is looked for, so a '?' inside the fragment stays
  // part of the fragment.
  const std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  const std::size_t q = s.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  u.path = std::string(s);
  return u;
}

std::string to_string(const Uri& u) {
  std::string out;
  if (u.scheme) out += *u.scheme + ":";
  if (u.authority) out += "//" + *u.authority;
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

// Consumes the input from the left and builds the output segment by segment. For example,
// "/a/b/../c/./d": "/a" and "/b" are appended; "/../" removes "/b", leaving "/a"; "/c" is
// appended; "/./" is dropped; "/d" is appended. The result is "/a/c/d".
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    // Leading "../" and "./" are discarded, so a relative path cannot climb above its start.
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      // Erasing two characters of "/./" leaves the "/" that begins the next segment.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // Drops the last output segment together with its slash. With no slash in the output, the
      // whole output is cleared.
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // When the input starts with '/', the search starts after it, so each segment is moved
      // together with its own leading slash.
      const std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string resolve_uri(const std::string& base_text, const std::string& ref_text) {
  const Uri ref = parse_uri(ref_text);
  const Uri base = parse_uri(base_text);
  Uri t;
  if (ref.scheme) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
  } else {
    t.scheme = base.scheme;
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = remove_dot_segments(ref.path);
      t.query = ref.query;
    } else {
      t.authority = base.authority;
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path[0] == '/') {
          t.path = remove_dot_segments(ref.path);
        } else {
          std::string merged;
          // A base with an authority but no path merges as if its path were "/".
          if (base.authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            // The relative path replaces everything after the base path's last slash. If the base
            // path has no slash (such as the empty base ""), the reference path is used alone.
            const std::size_t slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = ref.query;
      }
    }
  }
  // The fragment always comes from the reference and never from the base.
  t.fragment = ref.fragment;
  return to_string(t);
}

// Splits "uri#fragment" into the URI without its fragment and the fragment.
std::pair<std::string, std::string> split_fragment(const std::string& uri) {
  const std::size_t hash = uri.find('#');
  // With no '#', the fragment is empty, which resolve_reference treats as the root of the
  // resource.
  if (hash == std::string::npos) return {uri, ""};
  return {uri.substr(0, hash), uri.substr(hash + 1)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded, so "%2F" becomes '/'. A '%' without them
    // is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// --- JSON pointers ----------------------------------------------------------------

std::string escape_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// A single left-to-right pass means "~01" becomes "~1" and not "/". A '~' not followed by '0' or
// '1' is kept as is.
std::string unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

std::optional<std::size_t> parse_index(std::string_view token) {
  // Rejects the empty token, leading zeros such as "01", and more than 18 digits. Any 18-digit
  // number is below 10^18, so the loop below cannot overflow 64 bits.
  if (token.empty() || token.size() > 18) return std::nullopt;
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  std::size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// --- JSON values -------------------------------------------------------------------

bool is_integer_valued(const Value& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // A float such as 2.0 counts as an integer. Infinities and NaN never do.
  return std::isfinite(d) && d == std::trunc(d);
}

// -1, 0 or 1; integers compare exactly, anything else as long double.
// Returns 2 when the two are unordered (NaN).
int compare_numbers(const Value& a, const Value& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool au = a.is_number_unsigned();
    const bool bu = b.is_number_unsigned();
    // Same signedness: compare natively in that type.
    if (au == bu) {
      if (au) {
        const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
        return x < y ? -1 : (x > y ? 1 : 0);
      }
      const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    // One unsigned beyond the signed range, one signed.
    const std::int64_t s = au ? b.get<std::int64_t>() : a.get<std::int64_t>();
    const std::uint64_t u = au ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
    int unsigned_vs_signed = 1;
    if (s >= 0 && u < static_cast<std::uint64_t>(s)) unsigned_vs_signed = -1;
    else if (s >= 0 && u == static_cast<std::uint64_t>(s)) unsigned_vs_signed = 0;
    return au ? unsigned_vs_signed : -unsigned_vs_signed;
  }
  // Any pair involving a float is compared as long double.
  const long double x = a.get<long double>();
  const long double y = b.get<long double>();
  if (std::isnan(x) || std::isnan(y)) return 2;
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool json_equal(const Value& a, const Value& b) {
  // Numbers are compared by value before the type check, because type() tells signed, unsigned and
  // float apart. This makes 1 and 1.0 equal.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      // Objects are equal when they have the same keys with equal values, in any key order. Arrays
      // are compared element by element in order.
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_equal(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// A count keyword's value (minItems, maxContains, ...): a non-negative
// integer, also when written as a float such as 2.0.
std::optional<std::uint64_t> as_count(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // A negative count gives nullopt, and callers then skip the check altogether.
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (is_integer_valued(v) && v.get<double>() >= 0) {
    const double d = v.get<double>();
    // As a double, the literal rounds to 2^64, so every value at or above it saturates. Converting
    // an out-of-range double to uint64 would be undefined behaviour.
    if (d >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::uint64_t magnitude(std::int64_t i) {
  // Absolute value without signed overflow: -(i+1) always fits in int64. For INT64_MIN this gives
  // 2^63-1, plus 1 in unsigned, which is 2^63.
  return i < 0 ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
}

bool is_multiple_of(const Value& instance, const Value& divisor) {
  // For two integers, the signs do not affect divisibility, so magnitudes are compared. A zero
  // divisor yields false instead of dividing.
  if (instance.is_number_integer() && divisor.is_number_integer()) {
    const std::uint64_t a = instance.is_number_unsigned() ? instance.get<std::uint64_t>()
                                                          : magnitude(instance.get<std::int64_t>());
    const std::uint64_t b = divisor.is_number_unsigned() ? divisor.get<std::uint64_t>()
                                                         : magnitude(divisor.get<std::int64_t>());
    return b != 0 && a % b == 0;
  }
  const double a = instance.get<double>();
  const double b = divisor.get<double>();
  // With a float divisor, the quotient must be a finite whole number; 7.5 with divisor 2.5 gives
  // 3, so it passes. With an integer divisor and a float instance, fmod decides instead: 4.5
  // modulo 3 is 1.5, so it fails.
  if (divisor.is_number_float()) {
    const double q = a / b;
    return std::isfinite(q) && q == std::trunc(q);
  }
  return std::fmod(a, b) == 0;
}

bool type_matches(const Value& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  // "integer" also accepts floats with no fractional part. Type names not listed here match
  // nothing.
  if (type == "integer") return is_integer_valued(v);
  return false;
}

// Joins the names, each passed through base::quoted, with ", " and appends " was" for a single
// name or " were" for several.
std::string unexpected_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += base::quoted(n);
  }
  return out + (names.size() == 1 ? " was" : " were");
}

// --- Regular expressions -------------------------------------------------------------

// The hex digits of `s` from `at`, exactly `count` of them; nothing
// otherwise.
std::optional<std::uint32_t> hex_at(std::string_view s, std::size_t at, std::size_t count) {
  // A range that would run past the end yields nothing instead of reading beyond the string.
  if (at + count > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = at; k < at + count; ++k) {
    const char c = s[k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// A "\u" escape of the pattern at `i` (ECMA-262: "\uXXXX", a surrogate
// pair of two such escapes, or "\u{X...}") as PCRE2's "\x{...}"; `i`
// moves to its last character. A "\u" without hex digits is the letter u.
std::string unicode_escape(const std::string& pattern, std::size_t& i) {
  // Large enough for "\x{", eight hex digits, "}" and the terminator.
  char buf[24];
  if (i + 2 < pattern.size() && pattern[i + 2] == '{') {
    const std::size_t close = pattern.find('}', i + 3);
    // The braces must hold one to six characters, all hex. Otherwise the brace form is ignored and
    // the four-digit form is tried.
    if (close != std::string::npos && close > i + 3 && close - i - 3 <= 6) {
      if (const auto cp = hex_at(pattern, i + 3, close - i - 3)) {
        std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(*cp));
        i = close;
        return buf;
      }
    }
  }
  const auto unit = hex_at(pattern, i + 2, 4);
  if (!unit) {
    // `i` moves onto the 'u'. The caller's loop increment then steps past it, so the backslash is
    // dropped and a literal u is emitted.
    ++i;
    return "u";
  }
  std::uint32_t cp = *unit;
  // `i` pointed at the backslash, so plus 5 lands on the fourth hex digit.
  i += 5;
  if (cp >= 0xD800 && cp <= 0xDBFF && pattern.compare(i + 1, 2, "\\u") == 0) {
    const auto low = hex_at(pattern, i + 3, 4);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      // A high and a low surrogate combine into one code point; for example, 0xD800 followed by
      // 0xDC00 gives 0x10000. An unpaired surrogate is emitted as its own "\x{...}".
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      // Moves `i` onto the last hex digit of the low escape, so the caller skips both escapes.
      i += 6;
    }
  }
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
  return buf;
}

// A schema's pattern (ECMA-262) in PCRE2's syntax: "\uXXXX" escapes become
// "\x{...}", and Unicode general categories written by their long names
// ("\p{Letter}", "\p{gc=Decimal_Number}") get the short ones, the only
// ones PCRE2 before 10.43 knows. Everything else is left alone.
std::string pcre2_syntax(const std::string& pattern) {
  static const std::unordered_map<std::string_view, std::string_view> kShort = {
      {"Cased_Letter", "L&"},        {"Close_Punctuation", "Pe"},   {"Connector_Punctuation", "Pc"},
      {"Control", "Cc"},             {"Currency_Symbol", "Sc"},     {"Dash_Punctuation", "Pd"},
      {"Decimal_Number", "Nd"},      {"Enclosing_Mark", "Me"},      {"Final_Punctuation", "Pf"},
      {"Format", "Cf"},              {"Initial_Punctuation", "Pi"}, {"Letter", "L"},
      {"Letter_Number", "Nl"},       {"Line_Separator", "Zl"},      {"Lowercase_Letter", "Ll"},
      {"Mark", "M"},                 {"Math_Symbol", "Sm"},         {"Modifier_Letter", "Lm"},
      {"Modifier_Symbol", "Sk"},     {"Nonspacing_Mark", "Mn"},     {"Number", "N"},
      {"Open_Punctuation", "Ps"},    {"Other", "C"},                {"Other_Letter", "Lo"},
      {"Other_Number", "No"},        {"Other_Punctuation", "Po"},   {"Other_Symbol", "So"},
      {"Paragraph_Separator", "Zp"}, {"Private_Use", "Co"},         {"Punctuation", "P"},
      {"Separator", "Z"},            {"Space_Separator", "Zs"},     {"Spacing_Mark", "Mc"},
      {"Surrogate", "Cs"},           {"Symbol", "S"},               {"Titlecase_Letter", "Lt"},
      {"Unassigned", "Cn"},          {"Uppercase_Letter", "Lu"}};
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone trailing backslash is copied as is.
    if (pattern[i] != '\\' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char kind = pattern[i + 1];
    if (kind == 'u') {
      out += unicode_escape(pattern, i);
      continue;
    }
    if ((kind == 'p' || kind == 'P') && i + 2 < pattern.size() && pattern[i + 2] == '{') {
      const std::size_t close = pattern.find('}', i + 3);
      if (close != std::string::npos) {
        std::string_view name(pattern.data() + i + 3, close - i - 3);
        // Either prefix is stripped, so "gc=Letter" and "General_Category=Letter" both look up
        // "Letter".
        for (std::string_view prefix : {"General_Category=", "gc="}) {
          if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
        }
        const auto it = kShort.find(name);
        // A name not in the table, such as one that is already short, is not rewritten. The
        // fallthrough below copies "\p", and the braces are copied character by character on the
        // following iterations.
        if (it != kShort.end()) {
          out += '\\';
          out += kind;
          out += '{';
          out += it->second;
          out += '}';
          i = close;
          continue;
        }
      }
    }
    // Any other escape is copied as both of its characters together. This way the second backslash
    // of an escaped backslash is never read as the start of a new escape.
    out += pattern[i];
    out += kind;
    ++i;
  }
  return out;
}

// Owns one compiled PCRE2 pattern and frees it in the destructor. Copying is deleted so two
// objects never free the same code.
class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    const std::string translated = pcre2_syntax(pattern);
    // Invalid UTF-8 in a subject simply does not match. "$" matches at the
    // very end only, as in ECMA-262, not also before a final line feed.
    const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
    // On failure, the reported offset refers to the translated text, while the message quotes the
    // pattern as the schema wrote it.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &code, &offset,
                          nullptr);
    if (!code_) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof buf);
      throw SchemaError("invalid regular expression " + base::quoted(pattern) + ": " +
                        reinterpret_cast<const char*>(buf) + " at offset " + std::to_string(offset));
    }
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern matches anywhere in the text.
  bool search(const std::string& text) const {
    // Fresh match data is created for each search and freed before the result code is examined.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!md) throw std::bad_alloc();
    // Start offset 0 and no anchoring, so the pattern may match anywhere in the text.
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    // Any error other than "no match", such as a resource limit, becomes a SchemaError and not a
    // false result.
    throw SchemaError(std::string("regular expression match failed: ") + reinterpret_cast<const char*>(buf));
  }

 private:
  pcre2_code* code_ = nullptr;
};

// --- Evaluation --------------------------------------------------------------------

// A schema node with the resource it belongs to and its place inside it.
struct Loc {
  // `base` plus "#" plus `pointer` forms the absolute keyword location that error messages report.
  const Value* node = nullptr;
  std::string base;     // URI of the enclosing schema resource, no fragment
  std::string pointer;  // JSON pointer from that resource's root
};

// What a schema evaluated at one instance location: which properties and
// items it covered (for unevaluatedProperties / unevaluatedItems).
struct Annotations {
  // Property names covered so far. `all_items` is set by items and unevaluatedItems,
  // `prefix_items` by prefixItems, and `items` holds the indexes that contains matched.
  std::set<std::string> properties;
  bool all_items = false;
  std::size_t prefix_items = 0;
  std::set<std::size_t> items;

  // Union of both sides. For prefixes the longer one wins, since a prefix of length 3 also covers
  // indexes 0 to 2.
  void merge(const Annotations& o) {
    properties.insert(o.properties.begin(), o.properties.end());
    all_items = all_items || o.all_items;
    prefix_items = std::max(prefix_items, o.prefix_items);
    items.insert(o.items.begin(), o.items.end());
  }
  bool item_evaluated(std::size_t i) const { return all_items || i < prefix_items || items.count(i) > 0; }
};

struct Outcome {
  std::vector<ValidationError> errors;
  Annotations annotations;
  // An outcome is valid exactly when it carries no errors.
  bool valid() const { return errors.empty(); }
};

// Deeper than this (schemas within schemas, references followed), evaluation
// stops with a SchemaError instead of running out of stack. Enough for a
// recursive schema over the deepest document the JSON reader accepts.
constexpr int kMaxDepth = 1100;

// These sets tell walk where subschemas live: inside objects of named subschemas, as a single
// subschema, or in arrays of subschemas. Values of any other keyword, such as "enum" or "const",
// are never walked, so an "$id" inside them is not indexed.
const std::unordered_set<std::string_view>& schema_map_keywords() {
  static const std::unordered_set<std::string_view> k = {"$defs", "properties", "patternProperties",
                                                         "dependentSchemas"};
  return k;
}
const std::unordered_set<std::string_view>& schema_keywords() {
  static const std::unordered_set<std::string_view> k = {
      "items", "additionalProperties", "unevaluatedProperties", "unevaluatedItems", "contains",
      "propertyNames", "not", "if", "then", "else"};
  return k;
}
const std::unordered_set<std::string_view>& schema_list_keywords() {
  static const std::unordered_set<std::string_view> k = {"allOf", "anyOf", "oneOf", "prefixItems"};
  return k;
}

}  // namespace

// Built once by the constructor and only read afterwards; Evaluator holds it by const reference.
// The stored Loc node pointers point into `root`. Because Validator keeps Impl behind a
// unique_ptr, moving a Validator does not move `root`, and those pointers stay valid.
struct Validator::Impl {
  Value root;
  // Keys carry no fragment. The document root is always registered under "", and also under its
  // own "$id" when it has one.
  std::unordered_map<std::string, Loc> resources;  // resource URI -> its root
  std::unordered_map<std::string, Loc> anchors;    // "uri#name" -> node ($anchor and $dynamicAnchor)
  std::unordered_set<std::string> dynamic_anchors; // "uri#name" of every $dynamicAnchor
  // Keyed by node address. It lets eval and follow_pointer switch to the embedded resource's base,
  // and reset the pointer, when they reach that resource's root.
  std::unordered_map<const Value*, std::string> resource_of_node;  // resource roots
  std::unordered_map<std::string, std::unique_ptr<Regex>> regexes;

  // Pre-order walk that tracks the current resource base and the pointer from that resource's
  // root. An "$id" is resolved against the enclosing base and loses its fragment, and the pointer
  // restarts at "". Because emplace keeps the first entry, the first resource or anchor seen under
  // a given key wins.
  void walk(const Value& node, std::string base, std::string pointer) {
    if (!node.is_object()) return;
    const auto id = node.find("$id");
    if (id != node.end() && id->is_string()) {
      base = split_fragment(resolve_uri(base, id->get<std::string>())).first;
      pointer.clear();
      resources.emplace(base, Loc{&node, base, ""});
      resource_of_node.emplace(&node, base);
    }
    const auto anchor = node.find("$anchor");
    if (anchor != node.end() && anchor->is_string()) {
      anchors.emplace(base + "#" + anchor->get<std::string>(), Loc{&node, base, pointer});
    }
    const auto dynamic = node.find("$dynamicAnchor");
    if (dynamic != node.end() && dynamic->is_string()) {
      const std::string key = base + "#" + dynamic->get<std::string>();
      anchors.emplace(key, Loc{&node, base, pointer});
      dynamic_anchors.insert(key);
    }
    const auto pattern = node.find("pattern");
    // Patterns are compiled while walking, so later searches find them in the cache.
    if (pattern != node.end() && pattern->is_string()) precompile(pattern->get<std::string>());
    const auto pattern_props = node.find("patternProperties");
    if (pattern_props != node.end() && pattern_props->is_object()) {
      for (auto it = pattern_props->begin(); it != pattern_props->end(); ++it) precompile(it.key());
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string& key = it.key();
      const std::string here = pointer + "/" + escape_token(key);
      // Pointer steps are escaped, so a property named "a/b" is reached at "/properties/a~1b".
      if (schema_map_keywords().count(key) && it->is_object()) {
        for (auto sub = it->begin(); sub != it->end(); ++sub) walk(*sub, base, here + "/" + escape_token(sub.key()));
      } else if (schema_keywords().count(key)) {
        walk(*it, base, here);
      } else if (schema_list_keywords().count(key) && it->is_array()) {
        for (std::size_t i = 0; i < it->size(); ++i) walk((*it)[i], base, here + "/" + std::to_string(i));
      }
    }
  }

  // Compiles each distinct pattern text once. An invalid pattern is not cached, so building the
  // validator still succeeds.
  void precompile(const std::string& pattern) {
    if (regexes.count(pattern)) return;
    try {
      regexes.emplace(pattern, std::make_unique<Regex>(pattern));
    } catch (const SchemaError&) {
      // Reported when (and if) the pattern is used.
    }
  }

  bool search(const std::string& pattern, const std::string& text) const {
    const auto it = regexes.find(pattern);
    if (it != regexes.end()) return it->second->search(text);
    // A pattern missing from the cache is compiled on the spot. For an invalid pattern this is
    // where its SchemaError is raised, and only when the pattern is actually used.
    return Regex(pattern).search(text);
  }

  // Follows a JSON pointer (already percent-decoded) from `start`.
  std::optional<Loc> follow_pointer(const Loc& start, std::string_view pointer) const {
    Loc loc = start;
    // An empty pointer means the start node itself. Any other pointer must begin with '/'.
    if (pointer.empty()) return loc;
    if (pointer[0] != '/') return std::nullopt;
    std::size_t pos = 1;
    while (true) {
      const std::size_t next = pointer.find('/', pos);
      // With no further '/', a length of npos takes the rest of the pointer as the last token.
      const std::string token = unescape_token(pointer.substr(pos, next == std::string_view::npos ? next : next - pos));
      const Value& node = *loc.node;
      if (node.is_object()) {
        const auto it = node.find(token);
        if (it == node.end()) return std::nullopt;
        loc.node = &*it;
      } else if (node.is_array()) {
        const auto index = parse_index(token);
        // Array steps must be canonical indexes within bounds; "01", "-" or an index past the end
        // yield nothing.
        if (!index || *index >= node.size()) return std::nullopt;
        loc.node = &node[*index];
      } else {
        return std::nullopt;
      }
      // The pointer is rebuilt from re-escaped tokens, so `loc.pointer` is always in escaped form
      // whatever escaping the reference used.
      loc.pointer += "/" + escape_token(token);
      const auto res = resource_of_node.find(loc.node);
      if (res != resource_of_node.end()) {
        loc.base = res->second;
        loc.pointer.clear();
      }
      if (next == std::string_view::npos) break;
      pos = next + 1;
    }
    return loc;
  }

  // The node a reference names, resolved against `base`.
  Loc resolve_reference(const std::string& base, const std::string& ref) const {
    // For example, with base "" and reference "#/$defs/x", the target is "#/$defs/x": uri "" names
    // the root resource and "/$defs/x" is followed from there. A fragment not starting with '/' is
    // looked up as an anchor name.
    const std::string target = resolve_uri(base, ref);
    const auto [uri, raw_fragment] = split_fragment(target);
    const std::string fragment = percent_decode(raw_fragment);
    if (fragment.empty() || fragment[0] == '/') {
      const auto res = resources.find(uri);
      if (res != resources.end()) {
        if (auto loc = follow_pointer(res->second, fragment)) return *loc;
      }
    } else {
      const auto it = anchors.find(uri + "#" + fragment);
      if (it != anchors.end()) return it->second;
    }
    // The longer message is used when the URI names no resource in this document, which marks
    // references to outside documents.
    if (!resources.count(uri)) {
      throw SchemaError("unresolvable reference " + base::quoted(target) +
                        ": only references inside the schema document are followed");
    }
    throw SchemaError("unresolvable reference " + base::quoted(target));
  }
};

namespace {

// One Evaluator serves one errors() call. It owns all mutable traversal state: dynamic scope,
// instance path, references in progress and depth. The Impl it is given is only read.
class Evaluator {
 public:
  explicit Evaluator(const Validator::Impl& impl) : impl_(impl) {}

  Outcome eval(const Loc& at, const Value& instance, const std::string& keyword_path) {
    if (++depth_ > kMaxDepth) {
      // The depth is undone by hand here because the guard below does not exist yet.
      --depth_;
      throw SchemaError("schema evaluation nested too deeply at " + base::quoted(keyword_path));
    }
    // Restores the depth on every exit, including exceptions thrown from nested evaluation.
    struct DepthGuard {
      int& d;
      ~DepthGuard() { --d; }
    } guard{depth_};

    Loc here = at;
    const Value& schema = *at.node;
    if (schema.is_boolean()) {
      Outcome out;
      if (!schema.get<bool>()) {
        ValidationError e;
        // A false schema's error has no keyword, because no keyword failed.
        e.message = "False schema does not allow " + base::repr(instance);
        e.instance_location = path_;
        e.keyword_location = keyword_path;
        e.absolute_keyword_location = here.base + "#" + here.pointer;
        out.errors.push_back(std::move(e));
      }
      return out;
    }
    if (!schema.is_object()) {
      throw SchemaError("not a schema at " + base::quoted(here.base + "#" + here.pointer) + ": " + base::repr(schema));
    }
    const auto res = impl_.resource_of_node.find(&schema);
    if (res != impl_.resource_of_node.end()) {
      here.base = res->second;
      here.pointer.clear();
    }
    // A resource is pushed only when it differs from the innermost one. Subschemas within the same
    // resource therefore do not repeat it in the scope that dynamic_target searches.
    const bool entered = scope_.empty() || scope_.back() != here.base;
    if (entered) scope_.push_back(here.base);
    struct ScopeGuard {
      std::vector<std::string>& s;
      bool active;
      ~ScopeGuard() {
        if (active) s.pop_back();
      }
    } scope_guard{scope_, entered};

    Ctx ctx{here, schema, instance, keyword_path, {}};
    // Keywords run in the schema object's order. unevaluatedProperties and unevaluatedItems pass
    // through apply without effect, and run below once every sibling's annotations are in.
    for (auto it = schema.begin(); it != schema.end(); ++it) apply(ctx, it.key(), *it);
    const auto up = schema.find("unevaluatedProperties");
    if (up != schema.end()) unevaluated_properties(ctx, *up);
    const auto ui = schema.find("unevaluatedItems");
    if (ui != schema.end()) unevaluated_items(ctx, *ui);
    return std::move(ctx.out);
  }

 private:
  struct Ctx {
    // All members refer to objects owned by the calling eval, so a Ctx must not outlive that call.
    const Loc& here;
    const Value& schema;
    const Value& instance;
    const std::string& keyword_path;
    Outcome out;
  };

  ValidationError error(const Ctx& c, const std::string& keyword, std::string message,
                        std::vector<ValidationError> context = {}) const {
    ValidationError e;
    e.message = std::move(message);
    e.keyword = keyword;
    e.instance_location = path_;
    // keyword_location follows the dynamic path, including any "$ref" steps.
    // absolute_keyword_location uses the resource: for example, base "" with pointer
    // "/properties/a" and keyword "type" gives "#/properties/a/type".
    e.keyword_location = c.keyword_path + "/" + escape_token(keyword);
    e.absolute_keyword_location = c.here.base + "#" + c.here.pointer + "/" + escape_token(keyword);
    e.context = std::move(context);
    return e;
  }

  void fail(Ctx& c, const std::string& keyword, std::string message, std::vector<ValidationError> context = {}) {
    c.out.errors.push_back(error(c, keyword, std::move(message), std::move(context)));
  }

  // Evaluates a subschema of the current one at `relative` (an escaped
  // pointer suffix such as "/properties/a") against `instance`.
  Outcome sub(const Ctx& c, const Value& node, const std::string& relative, const Value& instance) {
    // The instance location stays the same; only the schema position moves.
    return eval(Loc{&node, c.here.base, c.here.pointer + relative}, instance, c.keyword_path + relative);
  }

  // The same, one step down in the instance.
  Outcome descend(const Ctx& c, const Value& node, const std::string& relative, const Value& instance,
                  PathStep step) {
    // The guard pops the step even when evaluation throws, so `path_` always matches the current
    // instance location.
    path_.push_back(std::move(step));
    struct PathGuard {
      std::vector<PathStep>& p;
      ~PathGuard() { p.pop_back(); }
    } guard{path_};
    return sub(c, node, relative, instance);
  }

  // Copies only errors. A child's annotations describe a different instance location, so they are
  // not merged into this one.
  static void take_errors(Ctx& c, Outcome& r) {
    for (auto& e : r.errors) c.out.errors.push_back(std::move(e));
  }

  // An in-place subschema: its failures are ours, its annotations too when it passed.
  void in_place(Ctx& c, Outcome r) {
    if (r.valid()) c.out.annotations.merge(r.annotations);
    take_errors(c, r);
  }

  Outcome follow(const Ctx& c, const Loc& target, const std::string& keyword) {
    // A loop means following the same target node for the same instance value again. Following a
    // reference on a deeper instance is allowed, so recursive schemas over nested data still
    // terminate.
    const std::pair<const Value*, const Value*> key{target.node, &c.instance};
    for (const auto& active : active_refs_) {
      if (active == key) {
        throw SchemaError("endless reference loop at " + base::quoted(c.keyword_path + "/" + keyword));
      }
    }
    active_refs_.push_back(key);
    struct RefGuard {
      std::vector<std::pair<const Value*, const Value*>>& r;
      ~RefGuard() { r.pop_back(); }
    } guard{active_refs_};
    return eval(target, c.instance, c.keyword_path + "/" + keyword);
  }

  void apply(Ctx& c, const std::string& keyword, const Value& v) {
    const Value& inst = c.instance;
    // "$ref", "$dynamicRef", type, enum and const apply to every instance. The keyword groups
    // after them depend on the instance's type. apply_combinators is called for every keyword,
    // whatever the instance type.
    if (keyword == "$ref") {
      if (v.is_string()) in_place(c, follow(c, impl_.resolve_reference(c.here.base, v.get<std::string>()), "$ref"));
    } else if (keyword == "$dynamicRef") {
      if (v.is_string()) in_place(c, follow(c, dynamic_target(c.here.base, v.get<std::string>()), "$dynamicRef"));
    } else if (keyword == "type") {
      check_type(c, v);
    } else if (keyword == "enum") {
      // An enum that is not an array is ignored. Matching uses json_equal, so an enum of [1]
      // accepts 1.0.
      if (!v.is_array()) return;
      for (const auto& option : v) {
        if (json_equal(option, inst)) return;
      }
      fail(c, keyword, base::repr(inst) + " is not one of " + base::repr(v));
    } else if (keyword == "const") {
      if (!json_equal(v, inst)) fail(c, keyword, base::repr(v) + " was expected");
    } else if (inst.is_object()) {
      apply_object(c, keyword, v);
    } else if (inst.is_array()) {
      apply_array(c, keyword, v);
    } else if (inst.is_string()) {
      apply_string(c, keyword, v);
    } else if (inst.is_number()) {
      apply_number(c, keyword, v);
    }
    apply_combinators(c, keyword, v);
  }

  // A string is one type name, and an array contributes only its string entries. Any other value
  // makes the keyword a no-op. An array without any strings leaves `types` empty, so every
  // instance fails it.
  void check_type(Ctx& c, const Value& v) {
    std::vector<std::string> types;
    if (v.is_string()) {
      types.push_back(v.get<std::string>());
    } else if (v.is_array()) {
      for (const auto& t : v) {
        if (t.is_string()) types.push_back(t.get<std::string>());
      }
    } else {
      return;
    }
    for (const auto& t : types) {
      if (type_matches(c.instance, t)) return;
    }
    std::string names;
    for (const auto& t : types) names += (names.empty() ? "" : ", ") + base::quoted(t);
    fail(c, "type", base::repr(c.instance) + " is not of type " + names);
  }

  void apply_combinators(Ctx& c, const std::string& keyword, const Value& v) {
    if (keyword == "allOf" && v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) in_place(c, sub(c, v[i], "/allOf/" + std::to_string(i), c.instance));
    } else if ((keyword == "anyOf" || keyword == "oneOf") && v.is_array()) {
      std::vector<ValidationError> context;
      std::vector<std::size_t> passed;
      // Every branch is evaluated with no early exit, so the annotations of all passing branches
      // reach unevaluatedProperties and unevaluatedItems.
      for (std::size_t i = 0; i < v.size(); ++i) {
        Outcome r = sub(c, v[i], "/" + keyword + "/" + std::to_string(i), c.instance);
        if (r.valid()) {
          passed.push_back(i);
          // oneOf keeps the annotations only when exactly one passes; with
          // more the keyword fails anyway.
          c.out.annotations.merge(r.annotations);
        } else {
          // The errors of failing branches become the context of a single anyOf or oneOf error,
          // not errors of their own.
          for (auto& e : r.errors) context.push_back(std::move(e));
        }
      }
      if (passed.empty()) {
        fail(c, keyword, base::repr(c.instance) + " is not valid under any of the given schemas", std::move(context));
      } else if (keyword == "oneOf" && passed.size() > 1) {
        std::string reprs;
        for (std::size_t i : passed) reprs += (reprs.empty() ? "" : ", ") + base::repr(v[i]);
        fail(c, keyword, base::repr(c.instance) + " is valid under each of " + reprs);
      }
    } else if (keyword == "not") {
      // The result's annotations are dropped, and a failing "not" subschema adds nothing.
      Outcome r = sub(c, v, "/not", c.instance);
      if (r.valid()) fail(c, keyword, base::repr(c.instance) + " should not be valid under " + base::repr(v));
    } else if (keyword == "if") {
      Outcome r = sub(c, v, "/if", c.instance);
      // "then" and "else" do nothing when met in the keyword loop; they are evaluated only here,
      // depending on whether "if" passed.
      const char* branch = r.valid() ? "then" : "else";
      if (r.valid()) c.out.annotations.merge(r.annotations);
      const auto it = c.schema.find(branch);
      if (it != c.schema.end()) in_place(c, sub(c, *it, std::string("/") + branch, c.instance));
    }
  }

  void apply_object(Ctx& c, const std::string& keyword, const Value& v) {
    const Value& inst = c.instance;
    if (keyword == "properties" && v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        const auto found = inst.find(it.key());
        if (found == inst.end()) continue;
        // The property is marked as evaluated whether or not its subschema passes.
        c.out.annotations.properties.insert(it.key());
        Outcome r = descend(c, *it, "/properties/" + escape_token(it.key()), *found, it.key());
        take_errors(c, r);
      }
    } else if (keyword == "patternProperties" && v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        for (auto prop = inst.begin(); prop != inst.end(); ++prop) {
          // Each pattern is searched against each property name, so a property matched by several
          // patterns is checked against each of them.
          if (!impl_.search(it.key(), prop.key())) continue;
          c.out.annotations.properties.insert(prop.key());
          Outcome r = descend(c, *it, "/patternProperties/" + escape_token(it.key()), *prop, prop.key());
          take_errors(c, r);
        }
      }
    } else if (keyword == "additionalProperties") {
      std::vector<std::string> extras;
      for (auto prop = inst.begin(); prop != inst.end(); ++prop) {
        // Only the sibling "properties" and "patternProperties" of this same schema object count.
        // Names covered through allOf or "$ref" are still additional here.
        if (!is_additional(c.schema, prop.key())) continue;
        extras.push_back(prop.key());
        c.out.annotations.properties.insert(prop.key());
      }
      apply_to_leftovers(c, keyword, v, extras, "Additional properties are not allowed");
    } else if (keyword == "propertyNames") {
      for (auto prop = inst.begin(); prop != inst.end(); ++prop) {
        // The name is wrapped as a string instance. sub, not descend, is used, so errors report
        // the object's location rather than the property's.
        const Value name(prop.key());
        Outcome r = sub(c, v, "/propertyNames", name);
        take_errors(c, r);
      }
    } else if (keyword == "required" && v.is_array()) {
      for (const auto& name : v) {
        // Non-string entries in required are ignored.
        if (name.is_string() && !inst.contains(name.get<std::string>())) {
          fail(c, keyword, base::quoted(name.get<std::string>()) + " is a required property");
        }
      }
    } else if (keyword == "dependentRequired" && v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Dependencies apply only when the triggering property is present and its value is an
        // array.
        if (!inst.contains(it.key()) || !it->is_array()) continue;
        for (const auto& dep : *it) {
          if (dep.is_string() && !inst.contains(dep.get<std::string>())) {
            fail(c, keyword, base::quoted(dep.get<std::string>()) + " is a dependency of " + base::quoted(it.key()));
          }
        }
      }
    } else if (keyword == "dependentSchemas" && v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (inst.contains(it.key())) in_place(c, sub(c, *it, "/dependentSchemas/" + escape_token(it.key()), inst));
      }
    } else if (keyword == "minProperties") {
      const auto n = as_count(v);
      if (n && inst.size() < *n) fail(c, keyword, base::repr(inst) + " does not have enough properties");
    } else if (keyword == "maxProperties") {
      const auto n = as_count(v);
      if (n && inst.size() > *n) fail(c, keyword, base::repr(inst) + " has too many properties");
    }
  }

  bool is_additional(const Value& schema, const std::string& name) const {
    const auto props = schema.find("properties");
    if (props != schema.end() && props->is_object() && props->contains(name)) return false;
    const auto patterns = schema.find("patternProperties");
    if (patterns != schema.end() && patterns->is_object()) {
      for (auto it = patterns->begin(); it != patterns->end(); ++it) {
        if (impl_.search(it.key(), name)) return false;
      }
    }
    return true;
  }

  // additionalProperties / unevaluatedProperties over the names left over.
  void apply_to_leftovers(Ctx& c, const std::string& keyword, const Value& v, const std::vector<std::string>& names,
                          const std::string& refusal) {
    // With nothing left over, the keyword neither fails nor evaluates anything.
    if (names.empty()) return;
    // False produces one error that names every leftover property. True or an object evaluates
    // each one, and true never fails.
    if (v.is_boolean() && !v.get<bool>()) {
      fail(c, keyword, refusal + " (" + unexpected_list(names) + " unexpected)");
      return;
    }
    for (const auto& name : names) {
      // `name` is always a key of the instance, because every caller takes the names from the
      // instance itself.
      Outcome r = descend(c, v, "/" + keyword, c.instance[name], name);
      take_errors(c, r);
    }
  }

  void apply_array(Ctx& c, const std::string& keyword, const Value& v) {
    const Value& inst = c.instance;
    if (keyword == "prefixItems" && v.is_array()) {
      const std::size_t n = std::min(v.size(), inst.size());
      for (std::size_t i = 0; i < n; ++i) {
        Outcome r = descend(c, v[i], "/prefixItems/" + std::to_string(i), inst[i], i);
        take_errors(c, r);
      }
      // Records how many leading items were checked: min(schema entries, instance size).
      c.out.annotations.prefix_items = std::max(c.out.annotations.prefix_items, n);
    } else if (keyword == "items" && (v.is_object() || v.is_boolean())) {
      const auto prefix = c.schema.find("prefixItems");
      // The count starts after the sibling prefixItems length, not the instance's. For example,
      // with two prefix schemas and five items, indexes 2 to 4 are checked. With false, the
      // message reads "Expected at most 2 items but found 3 extra: ...".
      const std::size_t start = prefix != c.schema.end() && prefix->is_array() ? prefix->size() : 0;
      // With no item beyond the prefix, nothing is checked and no annotation is recorded.
      if (start >= inst.size()) return;
      if (v.is_boolean() && !v.get<bool>()) {
        fail(c, keyword,
             "Expected at most " + std::to_string(start) + " item" + (start == 1 ? "" : "s") + " but found " +
                 std::to_string(inst.size() - start) + " extra: " + extra_items_repr(inst, start));
      } else {
        for (std::size_t i = start; i < inst.size(); ++i) {
          Outcome r = descend(c, v, "/items", inst[i], i);
          take_errors(c, r);
        }
      }
      c.out.annotations.all_items = true;
    } else if (keyword == "contains") {
      check_contains(c, v);
    } else if (keyword == "minItems") {
      const auto n = as_count(v);
      if (n && inst.size() < *n) fail(c, keyword, base::repr(inst) + " is too short");
    } else if (keyword == "maxItems") {
      const auto n = as_count(v);
      if (n && inst.size() > *n) fail(c, keyword, base::repr(inst) + " is too long");
    } else if (keyword == "uniqueItems") {
      // Every pair is compared, and the check stops at the first duplicate. Comparison uses
      // json_equal, so 1 and 1.0 count as duplicates.
      if (!v.is_boolean() || !v.get<bool>()) return;
      for (std::size_t i = 0; i < inst.size(); ++i) {
        for (std::size_t j = i + 1; j < inst.size(); ++j) {
          if (json_equal(inst[i], inst[j])) {
            fail(c, keyword, base::repr(inst) + " has non-unique elements");
            return;
          }
        }
      }
    }
  }

  static std::string extra_items_repr(const Value& inst, std::size_t start) {
    std::string out;
    for (std::size_t i = start; i < inst.size(); ++i) out += (out.empty() ? "" : ", ") + base::repr(inst[i]);
    return out;
  }

  void check_contains(Ctx& c, const Value& v) {
    const Value& inst = c.instance;
    std::vector<ValidationError> context;
    std::uint64_t matched = 0;
    // Every item is tried, and each matching index is recorded for unevaluatedItems.
    for (std::size_t i = 0; i < inst.size(); ++i) {
      Outcome r = descend(c, v, "/contains", inst[i], i);
      if (r.valid()) {
        ++matched;
        c.out.annotations.items.insert(i);
      } else {
        for (auto& e : r.errors) context.push_back(std::move(e));
      }
    }
    const auto min_it = c.schema.find("minContains");
    const auto max_it = c.schema.find("maxContains");
    const std::optional<std::uint64_t> min = min_it != c.schema.end() ? as_count(*min_it) : std::nullopt;
    const std::optional<std::uint64_t> max = max_it != c.schema.end() ? as_count(*max_it) : std::nullopt;
    // Without minContains, at least one match is required. minContains of 0 lets an array with no
    // matches pass.
    const std::uint64_t least = min.value_or(1);
    if (matched < least) {
      // The error names minContains when it was given, and contains otherwise.
      if (min) {
        fail(c, "minContains",
             "Too few items match the given schema (expected at least " + std::to_string(least) + " but only " +
                 std::to_string(matched) + " matched)",
             std::move(context));
      } else {
        fail(c, "contains", base::repr(inst) + " does not contain items matching the given schema", std::move(context));
      }
    }
    // No maxContains means no upper bound (g++ misreads the optional here).
    const std::uint64_t most = max.value_or(std::numeric_limits<std::uint64_t>::max());
    if (max && matched > most) {
      fail(c, "maxContains", "Too many items match the given schema (expected at most " + std::to_string(most) + ")");
    }
  }

  void apply_string(Ctx& c, const std::string& keyword, const Value& v) {
    // Lengths count code points via base::code_point_count, not bytes.
    const std::string& text = c.instance.get_ref<const std::string&>();
    if (keyword == "minLength") {
      const auto n = as_count(v);
      if (n && base::code_point_count(text) < *n) fail(c, keyword, base::repr(c.instance) + " is too short");
    } else if (keyword == "maxLength") {
      const auto n = as_count(v);
      if (n && base::code_point_count(text) > *n) fail(c, keyword, base::repr(c.instance) + " is too long");
    } else if (keyword == "pattern" && v.is_string()) {
      if (!impl_.search(v.get<std::string>(), text)) {
        fail(c, keyword, base::repr(c.instance) + " does not match " + base::repr(v));
      }
    }
  }

  void apply_number(Ctx& c, const std::string& keyword, const Value& v) {
    const Value& inst = c.instance;
    // A bound that is not a number is ignored. When either side is NaN, compare_numbers returns 2,
    // and none of the bound checks below fails.
    if (!v.is_number()) return;
    const int cmp = compare_numbers(inst, v);
    if (keyword == "minimum") {
      if (cmp == -1) fail(c, keyword, base::repr(inst) + " is less than the minimum of " + base::repr(v));
    } else if (keyword == "maximum") {
      if (cmp == 1) fail(c, keyword, base::repr(inst) + " is greater than the maximum of " + base::repr(v));
    } else if (keyword == "exclusiveMinimum") {
      if (cmp == -1 || cmp == 0) {
        fail(c, keyword, base::repr(inst) + " is less than or equal to the minimum of " + base::repr(v));
      }
    } else if (keyword == "exclusiveMaximum") {
      if (cmp == 1 || cmp == 0) {
        fail(c, keyword, base::repr(inst) + " is greater than or equal to the maximum of " + base::repr(v));
      }
    } else if (keyword == "multipleOf") {
      // A divisor that is not above zero, or that is NaN, raises SchemaError only once a number
      // instance reaches it.
      if (compare_numbers(v, Value(0)) != 1) {
        throw SchemaError("multipleOf must be greater than 0, not " + base::repr(v));
      }
      if (!is_multiple_of(inst, v)) fail(c, keyword, base::repr(inst) + " is not a multiple of " + base::repr(v));
    }
  }

  void unevaluated_properties(Ctx& c, const Value& v) {
    if (!c.instance.is_object()) return;
    std::vector<std::string> left;
    for (auto prop = c.instance.begin(); prop != c.instance.end(); ++prop) {
      // Leftovers are the properties not covered by this schema's keywords or by in-place
      // subschemas that passed.
      if (!c.out.annotations.properties.count(prop.key())) left.push_back(prop.key());
    }
    apply_to_leftovers(c, "unevaluatedProperties", v, left, "Unevaluated properties are not allowed");
    // All properties now count as evaluated, so an enclosing unevaluatedProperties finds nothing
    // more to do for this instance.
    c.out.annotations.properties.insert(left.begin(), left.end());
  }

  void unevaluated_items(Ctx& c, const Value& v) {
    const Value& inst = c.instance;
    if (!inst.is_array()) return;
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < inst.size(); ++i) {
      // An index is covered by items, by a prefix, or by a contains match.
      if (!c.out.annotations.item_evaluated(i)) left.push_back(i);
    }
    if (left.empty()) return;
    if (v.is_boolean() && !v.get<bool>()) {
      std::vector<std::string> reprs;
      for (std::size_t i : left) reprs.push_back(base::repr(inst[i]));
      std::string listed;
      for (const auto& r : reprs) listed += (listed.empty() ? "" : ", ") + r;
      fail(c, "unevaluatedItems",
           "Unevaluated items are not allowed (" + listed + (left.size() == 1 ? " was" : " were") + " unexpected)");
    } else {
      for (std::size_t i : left) {
        Outcome r = descend(c, v, "/unevaluatedItems", inst[i], i);
        take_errors(c, r);
      }
    }
    // Every item is now evaluated, whether or not the subschemas passed.
    c.out.annotations.all_items = true;
  }

  // $dynamicRef: like $ref, unless it first lands on a $dynamicAnchor of
  // the same name; then the outermost resource of the dynamic scope that
  // declares that dynamic anchor wins.
  Loc dynamic_target(const std::string& base, const std::string& ref) const {
    const Loc initial = impl_.resolve_reference(base, ref);
    const auto [uri, raw_fragment] = split_fragment(resolve_uri(base, ref));
    const std::string fragment = percent_decode(raw_fragment);
    // A pointer fragment makes $dynamicRef behave exactly like $ref.
    if (fragment.empty() || fragment[0] == '/') return initial;
    // The dynamic lookup happens only if the statically resolved resource itself declares a
    // $dynamicAnchor of that name.
    if (!impl_.dynamic_anchors.count(uri + "#" + fragment)) return initial;
    // scope_ is ordered outermost first, so the first resource found declaring the anchor wins.
    for (const auto& resource : scope_) {
      const std::string key = resource + "#" + fragment;
      // Every key in dynamic_anchors was also passed to anchors.emplace during the walk, so at()
      // finds an entry for it.
      if (impl_.dynamic_anchors.count(key)) return impl_.anchors.at(key);
    }
    return initial;
  }

  const Validator::Impl& impl_;
  std::vector<std::string> scope_;  // dynamic scope: resource URIs, outermost first
  std::vector<PathStep> path_;      // instance location of the value being evaluated
  // Pairs of (target schema node, instance) for the references currently being followed; follow
  // uses them to detect loops.
  std::vector<std::pair<const Value*, const Value*>> active_refs_;
  // Current nesting of eval calls, checked against kMaxDepth.
  int depth_ = 0;
};

}  // namespace

Validator::Validator(Value schema) : impl_(std::make_unique<Impl>()) {
  // Only objects and booleans are accepted; any other JSON value is refused before anything is
  // indexed.
  if (!schema.is_object() && !schema.is_boolean()) {
    throw SchemaError("a schema must be an object or a boolean, not " + base::repr(schema));
  }
  // The schema is moved into Impl before the walk, so every indexed pointer refers to the stored
  // copy.
  impl_->root = std::move(schema);
  // Registering "" first means references resolved against the empty base reach the root even when
  // it declares its own "$id".
  impl_->resources.emplace("", Loc{&impl_->root, "", ""});
  impl_->walk(impl_->root, "", "");
}

Validator::~Validator() = default;
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;

std::vector<ValidationError> Validator::errors(const Value& instance) const {
  // A fresh Evaluator per call starts with empty scope, path and depth.
  Evaluator evaluator(*impl_);
  const auto res = impl_->resource_of_node.find(&impl_->root);
  // Evaluation starts from the root's "$id" when it has one, and from "" otherwise. An empty
  // result means the instance is valid.
  const std::string base = res != impl_->resource_of_node.end() ? res->second : "";
  return evaluator.eval(Loc{&impl_->root, base, ""}, instance, "").errors;
}


// Returns the schema exactly as stored by the constructor.
const Value& Validator::schema() const { return impl_->root; }

}  // namespace zelvo::distribution::json_schema
