/*
 * Renders Values as Python shows them: repr, str, tuple repr, type name and truth. It also empties
 * nested lists and mappings for the release hook that the header installs. append_repr recurses
 * over the value's kind, handing floats to float_repr and texts and bytes to quoted. repr,
 * tuple_repr and text_form all build on it, and shown_value caps what a message shows at
 * kShownValueBytes.
 */
#include "base/value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"

namespace zelvo::base {

namespace detail {

// Each item is emptied from its leaves up (release_json) before it goes,
// so that no item going holds a filled list or mapping.
void release_items(Value::array_t& items) noexcept {
  // Items are taken from the back, so pop_back never shifts the rest and the loop copies and
  // allocates nothing.
  while (!items.empty()) {
    release_json(items.back());
    items.pop_back();
  }
}

// Only a member's value can hold nested items, so only it is released before the (key, value) pair
// is popped.
void release_members(Value::object_t& members) noexcept {
  while (!members.empty()) {
    release_json(members.back().second);
    members.pop_back();
  }
}

}  // namespace detail

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip: 0.1 + 0.2 becomes
  // "3.0000000000000004e-01".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The split gives mantissa and exponent: "1.5e+300" gives mant "1.5" and exp 300, and the digits
  // without the point ("15") are then placed by the exponent.
  const std::size_t e_at = sci.find('e');
  const std::string_view mant = sci.substr(0, e_at);
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // Python uses exponent form below 1e-4 and from 1e16 up: 1e16 gives "1e+16" but 1e15 gives
  // "1000000000000000.0". The exponent always has at least two digits, as in "2.5e-07".
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // For a small number, exp -3 with digits "15" gives "0." plus two zeros plus "15", that is
  // "0.0015".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // int_len digits go before the point: 123.456 has exp 2, so "123" then ".456". 100.0 has digits
  // "1", which is padded to "100" and given ".0".
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

namespace {

void append_repr(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    // discarded has no Python counterpart and shows as None, as null does.
    case Value::value_t::discarded:
      out += "None";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      out += float_repr(v.get<double>());
      break;
    case Value::value_t::string:
      out += quoted(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      // Members come out in insertion order because Value is an ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += quoted(it.key());
        out += ": ";
        append_repr(out, it.value());
      }
      out += '}';
      break;
    }
    case Value::value_t::binary: {
      // Shown as Python shows bytes.
      const auto& bin = v.get_binary();
      out += 'b';
      out += quoted(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      break;
    }
  }
}

}  // namespace

std::string repr(const Value& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

std::string shown_text(std::string_view text, bool* whole) {
  // A text's quoted form is never shorter than the text and its quotes: a
  // longer text is not quoted to find that out.
  if (text.size() + 2 <= kShownValueBytes) {
    std::string r = quoted(text);
    if (r.size() <= kShownValueBytes) {
      if (whole) *whole = true;
      return r;
    }
  }
  if (whole) *whole = false;
  return "a long text";
}

std::string shown_value(const Value& v, bool* whole) {
  if (v.is_string()) return shown_text(v.get_ref<const std::string&>(), whole);
  // Lists and mappings never show whole. Any other scalar whose repr passes the limit is shown
  // only as "a number".
  if (whole) *whole = false;
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  std::string r = repr(v);
  if (r.size() > kShownValueBytes) return "a number";
  if (whole) *whole = true;
  return r;
}

std::string text_form(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}

std::string tuple_repr(const ValueList& values) {
  std::string out = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    append_repr(out, values[i]);
  }
  // A one-item tuple keeps its trailing comma: ('a',), not ('a').
  if (values.size() == 1) out += ',';
  out += ')';
  return out;
}

const char* python_type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "NoneType";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "int";
    case Value::value_t::number_float: return "float";
    case Value::value_t::string: return "str";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "dict";
    case Value::value_t::binary: return "bytes";
  }
  return "object";
}

bool is_truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    // -0.0 compares equal to 0.0, so it is false too.
    case Value::value_t::number_float: return v.get<double>() != 0.0;  // NaN is true
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
    // Bytes, lists and mappings are false only when empty.
    case Value::value_t::binary: return !v.empty();
  }
  return false;
}

}  // namespace zelvo::base
