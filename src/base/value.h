// The in-memory value used for JSON documents, log arguments and quoted
// forms: an insertion-ordered JSON value.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo::base {

using Value = nlohmann::ordered_json;
using ValueList = std::vector<Value>;

namespace detail {
// Empty a list's items or a mapping's members from the leaves up,
// allocating nothing.
void release_items(Value::array_t& items) noexcept;
void release_members(Value::object_t& members) noexcept;
}  // namespace detail

}  // namespace zelvo::base

// A value goes without allocating, however large, so that one can go
// where memory has run out: while a memory failure unwinds, a value half
// built or in use is freed on the way. (The library's own release first
// moves every item of a list or mapping onto a list it allocates, and
// memory that runs out inside a destructor ends the process.) Declared
// here, with the one include of the library, before any use of it. It
// replaces a member of the library's own, written for the version below:
// another version is to be checked against it before this is let pass.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11,
              "Value's release replaces nlohmann::json's json_value::destroy of version 3.11");
template <>
inline void zelvo::base::Value::json_value::destroy(nlohmann::detail::value_t t) {
  // As the library allocates them.
  const auto free_one = []<class T>(T* p) {
    std::allocator<T> alloc;
    std::allocator_traits<std::allocator<T>>::destroy(alloc, p);
    std::allocator_traits<std::allocator<T>>::deallocate(alloc, p, 1);
  };
  switch (t) {
    case nlohmann::detail::value_t::object:
      zelvo::base::detail::release_members(*object);
      free_one(object);
      break;
    case nlohmann::detail::value_t::array:
      zelvo::base::detail::release_items(*array);
      free_one(array);
      break;
    case nlohmann::detail::value_t::string:
      free_one(string);
      break;
    case nlohmann::detail::value_t::binary:
      free_one(binary);
      break;
    default:
      break;
  }
}

namespace zelvo::base {

// Python's repr() of the value: texts quoted, None, True, False, numbers in
// Python's form (floats with the shortest round-trip digits, "1e-05",
// "1e+16", "1.0"), lists in brackets, mappings in braces, items joined by
// ", ", each key and value as "key: value".
std::string repr(const Value& v);
// Python's str(): a text unchanged, everything else as repr().
std::string text_form(const Value& v);
// Python's repr() of a float.
std::string float_repr(double d);
// Python's repr() of a tuple of the values: "()", "(a,)", "(a, b)".
std::string tuple_repr(const ValueList& values);

// A value as a message shows it, built from no more of the value than it
// shows: a scalar whose quoted form (repr) is at most kShownValueBytes
// bytes, in that form; anything else by its kind: "a long text", "a
// number", "a list", "an object". `whole`, when given, tells whether the
// value was shown in its quoted form. shown_text is shown_value of a text.
inline constexpr std::size_t kShownValueBytes = 40;
std::string shown_value(const Value& v, bool* whole = nullptr);
std::string shown_text(std::string_view text, bool* whole = nullptr);

// The name Python knows the value's type by, for error texts: "NoneType",
// "bool", "int", "float", "str", "list", "dict" ("bytes" for binary).
const char* python_type_name(const Value& v);
// Python's truth of the value: null, false, 0, 0.0, "", [] and {} are
// false; everything else (NaN included) is true.
bool is_truthy(const Value& v);

}  // namespace zelvo::base
