// JSON text: writers byte-exact with Python's json.dumps, and a reader for
// outside input that never throws and caps nesting.
#pragma once

#include <cstddef>
#include <functional>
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
  // Not ok because the text holds more values at once than `max_values`.
  bool too_many_values = false;
  // Not ok because the text nests deeper than `max_depth`.
  bool too_deep = false;

  JsonParse() = default;
  JsonParse(JsonParse&&) noexcept = default;
  JsonParse& operator=(JsonParse&&) noexcept = default;
  JsonParse(const JsonParse&) = default;
  JsonParse& operator=(const JsonParse&) = default;
  // The value goes without allocating (release_json), so that a result
  // can go while memory has run out.
  ~JsonParse();
};

// One list of a document read item by item: the list that is the value of
// `key` in the top-level object, and, with `whole`, the document itself
// when it is a list. Each of its items is handed to `item` as soon as it is
// read, with its place in the list; an item for which `item` returns false
// is dropped there, so that a list of many items costs the memory of the
// items kept, not of all of them. `start` is called where such a list opens
// (a repeated key opens another; the last one read is the one the value
// holds).
//
// With `oversized`, the bounds of json_parse hold for each item on its own:
// an item of more values than the value bound allows (counted in the item
// alone; outside the list the bound counts the values there), or nesting
// deeper than the nesting bound (counted from the text's top), is dropped
// without being handed to `item`, the rest of it read (and checked) without
// being held, and its place and the bound it passed first are handed to
// `oversized` instead. Without it, either bound passed anywhere fails the
// text, and the value bound counts the values held at once, wherever they
// are.
enum class JsonBound { kValues, kNesting };
struct JsonListReader {
  std::string key;
  bool whole = false;
  std::function<void()> start;
  std::function<bool(Value& item, std::size_t index)> item;
  std::function<void(std::size_t index, JsonBound bound)> oversized;
};

// Parses outside input: bad text, invalid UTF-8 and nesting deeper than
// max_depth give ok == false, and so do more than `max_values` values held
// at once (0: no bound; the items of `list` that are dropped count no more,
// and JsonListReader::oversized bounds each item on its own, in values and
// in nesting), which bounds the memory that a text of many small values
// costs. Accepts NaN, Infinity and -Infinity as Python does. Duplicate
// keys: the last value wins, at the first key's place. Memory that runs
// out is no fault of the text: std::bad_alloc is thrown (as is what `list`
// throws), after what was read is freed without allocating.
JsonParse json_parse(std::string_view text, int max_depth = kJsonMaxDepth,
                     const JsonListReader* list = nullptr, std::size_t max_values = 0);

// Empties `v` from its leaves up, allocating nothing, so that it can then
// be destroyed where memory has run out.
void release_json(Value& v) noexcept;

// Parses or throws DecodeError with the reason (std::bad_alloc as json_parse).
Value json_loads(std::string_view text, int max_depth = kJsonMaxDepth);

}  // namespace zelvo::base
