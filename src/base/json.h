// JSON text: writers byte-exact with Python's json.dumps, and a reader for
// outside input that never throws and caps nesting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace zelvo::base {

struct JsonStyle {
  int indent = -1;                 // < 0: one line; >= 0: newline and that many spaces per level
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool ensure_ascii = true;        // non-ASCII as \uXXXX (lower-case hex, surrogate pairs)
};

// Appends the JSON text of the string `s` (its quotes included) to `out`,
// as json_dumps gives it: with `ensure_ascii`, in the jobs-directory form.
void append_json_string(std::string& out, std::string_view s, bool ensure_ascii = true);

// Python's json.dumps(value, indent=..., separators=..., ensure_ascii=...).
// With an indent the item separator's trailing space is dropped at line ends
// (Python 3 writes "," then the newline). NaN and infinities are written as
// NaN, Infinity and -Infinity, as Python does.
std::string json_dumps(const Value& v, const JsonStyle& style = {});

// The jobs-directory form: indent 2, ASCII only, no final newline.
std::string json_dumps_jobs(const Value& v);
// The fixture form: the jobs-directory form plus one final newline.
std::string json_dumps_fixture(const Value& v);
// The one-line form: ", " and ": ", ASCII only.
std::string json_dumps_line(const Value& v);

inline constexpr int kJsonMaxDepth = 512;

struct JsonParse {
  bool ok = false;
  Value value;         // valid when ok
  std::string error;   // a human-readable reason when not ok
};

// Parses outside input. Never throws: bad text, invalid UTF-8 and nesting
// deeper than max_depth give ok == false. Accepts NaN, Infinity and
// -Infinity as Python does. Duplicate keys: the last value wins, at the
// first key's place.
JsonParse json_parse(std::string_view text, int max_depth = kJsonMaxDepth);

// Parses or throws DecodeError with the reason.
Value json_loads(std::string_view text, int max_depth = kJsonMaxDepth);

}  // namespace zelvo::base
