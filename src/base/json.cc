#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/hex.h"
#include "base/text.h"

namespace zelvo::base {

// Writer ---------------------------------------------------------------------

namespace {

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  append_hex(out, v, 4);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  // Room for the text, its quotes and some escapes: a large text is then
  // not copied to a new buffer on its last few escapes.
  out.reserve(out.size() + s.size() + s.size() / 16 + 8);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII other than the quote and the backslash goes
    // out as it is, in one piece.
    std::size_t run = i;
    // Eight bytes at a time while none is a control character, DEL,
    // non-ASCII, a quote or a backslash.
    while (run + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + run, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
      const std::uint64_t del_or_above = ((w + kOnes * 0x01) | w) & kHigh;
      const std::uint64_t q = w ^ (kOnes * '"');
      const std::uint64_t bs = w ^ (kOnes * '\\');
      const std::uint64_t quote = (q - kOnes) & ~q & kHigh;
      const std::uint64_t backslash = (bs - kOnes) & ~bs & kHigh;
      if (below_space | del_or_above | quote | backslash) break;
      run += 8;
    }
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Python escapes DEL too, but only in the ASCII-only form.
          if (b < 0x20 || (b == 0x7F && ensure_ascii)) append_u_escape(out, b);
          else out += static_cast<char>(b);
      }
      continue;
    }
    // Non-ASCII. Bytes that are not UTF-8 cannot be represented in JSON text;
    // they are written as U+FFFD.
    const std::size_t at = i;
    char32_t cp = decode_utf8(s, i);
    const bool valid = !(i == at + 1 && cp >= 0x80);
    if (!valid) cp = 0xFFFD;
    if (!ensure_ascii) {
      if (valid) out.append(s.substr(at, i - at));
      else append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

namespace {

struct Writer {
  const JsonStyle& style;
  std::string item_sep;  // with an indent: without trailing spaces
  std::string out;

  void newline(int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(style.indent), ' ');
  }

  void write(const Value& v, int level) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
      case Value::value_t::binary:
        out += "null";
        break;
      case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
      case Value::value_t::number_float: {
        const double d = v.get<double>();
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
        else out += float_repr(d);
        break;
      }
      case Value::value_t::string:
        append_json_string(out, v.get_ref<const std::string&>(), style.ensure_ascii);
        break;
      case Value::value_t::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        bool first = true;
        for (const Value& item : v) {
          if (!first) out += item_sep;
          if (style.indent >= 0) newline(level + 1);
          first = false;
          write(item, level + 1);
        }
        if (style.indent >= 0) newline(level);
        out += ']';
        break;
      }
      case Value::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += item_sep;
          if (style.indent >= 0) newline(level + 1);
          first = false;
          append_json_string(out, it.key(), style.ensure_ascii);
          out += style.key_separator;
          write(it.value(), level + 1);
        }
        if (style.indent >= 0) newline(level);
        out += '}';
        break;
      }
    }
  }
};

}  // namespace

std::string json_dumps(const Value& v, const JsonStyle& style) {
  Writer w{style, style.item_separator, {}};
  if (style.indent >= 0) {
    while (!w.item_sep.empty() && w.item_sep.back() == ' ') w.item_sep.pop_back();
  }
  w.write(v, 0);
  return std::move(w.out);
}

std::string json_dumps_jobs(const Value& v) {
  JsonStyle style;
  style.indent = 2;
  return json_dumps(v, style);
}

std::string json_dumps_fixture(const Value& v) { return json_dumps_jobs(v) + "\n"; }

std::string json_dumps_line(const Value& v) { return json_dumps(v, JsonStyle{}); }

// Reader ---------------------------------------------------------------------

namespace {

struct ParseFailure {
  std::string message;
  std::size_t pos;
};

class Parser {
 public:
  Parser(std::string_view text, int max_depth, const JsonListReader* list, std::size_t max_values)
      : s_(text), max_depth_(max_depth), list_(list), max_values_(max_values), pending_list_(list && list->whole) {}

  // Returns false and fills fail_ on error.
  bool parse(Value& root) {
    std::vector<Frame>& stack = stack_;
    Value* slot = &root;
    skip_ws();
    for (;;) {
      // Parse one value into *slot.
      const bool listed = pending_list_;
      pending_list_ = false;
      if (!parse_value(*slot)) return false;
      if (!count_value()) return fail("More than " + std::to_string(max_values_) + " values", pos_);
      if (slot->is_structured() && opened_ && static_cast<int>(stack.size()) >= max_depth_) {
        opened_ = false;
        // Too deep: the whole text fails, unless it is inside an item
        // bounded on its own, which is then dropped and the text read on.
        if (listed_at_ == kNone || !list_->oversized) {
          too_deep_ = true;
          return fail("Nesting deeper than " + std::to_string(max_depth_) + " levels", pos_ - 1);
        }
        if (!discarding_) {
          discarding_ = true;
          discarded_for_ = JsonBound::kNesting;
        }
        if (!skip_nested(slot->is_array())) return false;
      }
      if (slot->is_structured() && opened_) {
        opened_ = false;
        stack.push_back(Frame{slot, {}, {}});
        skip_ws();
        if (slot->is_array()) {
          if (listed) {
            stack.back().listed = true;
            listed_at_ = stack.size() - 1;
            if (list_->start) list_->start();
          }
          if (peek() == ']') {
            ++pos_;
            pop_frame();
          } else {
            slot->push_back(nullptr);
            slot = &slot->back();
            stack.back().held_before_item = held_;
            continue;
          }
        } else {
          if (peek() == '}') {
            ++pos_;
            pop_frame();
          } else {
            Value* member;
            if (!parse_member_start(stack.back(), member)) return false;
            slot = member;
            continue;
          }
        }
      }
      // After a complete value: close containers or move to the next item.
      for (;;) {
        if (stack.empty()) {
          skip_ws();
          if (pos_ != s_.size()) return fail("Extra data", pos_);
          return true;
        }
        Value* top = stack.back().container;
        // A value inside an item beyond the bound is not kept.
        if (discarding_ && !stack.back().listed) drop_last(stack.back());
        skip_ws();
        const char c = peek();
        if (top->is_array()) {
          if (stack.back().listed && (c == ',' || c == ']')) hand_over(stack.back());
          if (c == ',') {
            ++pos_;
            skip_ws();
            top->push_back(nullptr);
            slot = &top->back();
            stack.back().held_before_item = held_;
            break;
          }
          if (c == ']') {
            ++pos_;
            pop_frame();
            continue;
          }
          return fail("Expecting ',' delimiter", pos_);
        }
        if (c == ',') {
          ++pos_;
          skip_ws();
          Value* member;
          if (!parse_member_start(stack.back(), member)) return false;
          slot = member;
          break;
        }
        if (c == '}') {
          ++pos_;
          close_object(stack.back());
          pop_frame();
          continue;
        }
        return fail("Expecting ',' delimiter", pos_);
      }
    }
  }

  const ParseFailure& failure() const { return fail_; }
  bool too_many_values() const { return too_many_values_; }
  bool too_deep() const { return too_deep_; }

  // Frees what the open arrays and objects hold, allocating nothing.
  void release() noexcept {
    for (Frame& frame : stack_) {
      for (auto& member : frame.members) release_json(member.second);
      frame.members.clear();
    }
  }

 private:
  // An array or object being read.
  struct Frame {
    Value* container;
    // An object's members so far, moved into it when it closes: the
    // object's own list copies every member it holds, values included,
    // each time it grows (its keys are constant, so it cannot move them).
    std::vector<std::pair<std::string, Value>> members;
    // The members' places by key once an object has many members, so that a
    // repeated key is found without a walk over all the members before it.
    std::unordered_map<std::string, std::size_t> keys;
    // The list read item by item (JsonListReader), and its next item's place.
    bool listed = false;
    std::size_t next = 0;
    // How many values were held before the array's last item began.
    std::size_t held_before_item = 0;
    // The member whose value is being read.
    std::size_t current = 0;
  };
  // A member's value is read in place while its frame sits on the stack.
  static_assert(std::is_nothrow_move_constructible_v<Frame>);
  // How many members an object has before its keys are indexed.
  static constexpr std::size_t kIndexedFrom = 16;

  static void close_object(Frame& frame) {
    auto& members = frame.container->get_ref<Value::object_t&>();
    members.reserve(frame.members.size());
    for (auto& [key, value] : frame.members) members.emplace_back(std::move(key), std::move(value));
  }

  void pop_frame() {
    if (stack_.back().listed) listed_at_ = kNone;
    stack_.pop_back();
  }

  // Counts the value just read against the bound; false when it passes it.
  // With a bound on each item, a listed item that passes it is read on
  // without its values being held (or counted) from there.
  bool count_value() {
    if (max_values_ == 0 || discarding_) return true;
    ++held_;
    if (listed_at_ != kNone && list_->oversized) {
      discarding_ = held_ - stack_[listed_at_].held_before_item > max_values_;
      discarded_for_ = JsonBound::kValues;
      return true;
    }
    if (held_ <= max_values_) return true;
    too_many_values_ = true;
    return false;
  }

  // Drops the value just read inside an item beyond the bound: the last item
  // of an array, or the value of an object's member and, when it was the
  // last member, the member.
  static void drop_last(Frame& frame) {
    if (frame.container->is_array()) {
      Value::array_t& items = frame.container->get_ref<Value::array_t&>();
      release_json(items.back());
      items.pop_back();
      return;
    }
    auto& members = frame.members;
    release_json(members[frame.current].second);
    members[frame.current].second = nullptr;
    if (frame.current + 1 == members.size()) members.pop_back();
  }

  // The listed array's last item is read whole: its reader keeps it or it
  // is dropped. An item beyond the bound is dropped, its place told.
  void hand_over(Frame& frame) {
    Value::array_t& items = frame.container->get_ref<Value::array_t&>();
    const std::size_t index = frame.next++;
    if (discarding_) {
      discarding_ = false;
      list_->oversized(index, discarded_for_);
    } else if (list_->item(items.back(), index)) {
      return;
    }
    release_json(items.back());
    items.pop_back();
    held_ = frame.held_before_item;
  }

  // Reads on to the end of the list or object just opened beyond the
  // nesting bound, inside an item being dropped: every value in it is
  // checked as any other and none is held; of each level open in it, only
  // whether it is a list or an object is kept, a bit each.
  bool skip_nested(bool list) {
    std::vector<bool> lists{list};
    Value scratch;
    std::string key;
    skip_ws();
    bool opened = true;  // at the start of the innermost level, else after one of its values
    for (;;) {
      const char close = lists.back() ? ']' : '}';
      if (!opened) skip_ws();
      if (peek() == close) {
        ++pos_;
        lists.pop_back();
        if (lists.empty()) return true;
        opened = false;
        continue;
      }
      if (!opened) {
        if (peek() != ',') return fail("Expecting ',' delimiter", pos_);
        ++pos_;
        skip_ws();
      }
      if (!lists.back()) {
        if (peek() != '"') return fail("Expecting property name enclosed in double quotes", pos_);
        key.clear();
        if (!parse_string(key)) return false;
        skip_ws();
        if (peek() != ':') return fail("Expecting ':' delimiter", pos_);
        ++pos_;
        skip_ws();
      }
      if (!parse_value(scratch)) return false;
      opened = opened_;
      if (opened_) {
        opened_ = false;
        lists.push_back(scratch.is_array());
        skip_ws();
      }
      scratch = nullptr;
    }
  }

  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool fail(std::string message, std::size_t pos) {
    fail_ = {std::move(message), pos};
    return false;
  }

  bool starts(std::string_view word) const { return s_.substr(pos_).starts_with(word); }

  // A repeated key keeps its first place and takes the last value: the
  // place of `key` among the object's members, or the next one.
  static std::size_t place_of(Frame& frame, const std::string& key) {
    auto& members = frame.members;
    if (members.size() < kIndexedFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return members.size();
    }
    if (frame.keys.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) frame.keys.emplace(members[i].first, i);
    }
    return frame.keys.try_emplace(key, members.size()).first->second;
  }

  // At a key (after "{" or ","): reads "key": and gives the slot for its value.
  bool parse_member_start(Frame& frame, Value*& member) {
    if (peek() != '"') return fail("Expecting property name enclosed in double quotes", pos_);
    std::string key;
    if (!parse_string(key)) return false;
    pending_list_ = list_ && stack_.size() == 1 && key == list_->key;
    skip_ws();
    if (peek() != ':') return fail("Expecting ':' delimiter", pos_);
    ++pos_;
    skip_ws();
    // Inside an item beyond the bound each value is dropped once read, so
    // a repeated key's place does not matter there.
    auto& members = frame.members;
    const std::size_t at = discarding_ ? members.size() : place_of(frame, key);
    if (at == members.size()) members.emplace_back(std::move(key), nullptr);
    frame.current = at;
    Value& v = members[at].second;
    release_json(v);  // a repeated key's value goes without allocating
    v = nullptr;
    member = &v;
    return true;
  }

  bool parse_value(Value& out) {
    const char c = peek();
    switch (c) {
      case '{':
        ++pos_;
        out = Value::object();
        opened_ = true;
        return true;
      case '[':
        ++pos_;
        out = Value::array();
        opened_ = true;
        return true;
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 'n':
        if (starts("null")) {
          pos_ += 4;
          out = nullptr;
          return true;
        }
        break;
      case 't':
        if (starts("true")) {
          pos_ += 4;
          out = true;
          return true;
        }
        break;
      case 'f':
        if (starts("false")) {
          pos_ += 5;
          out = false;
          return true;
        }
        break;
      case 'N':
        if (starts("NaN")) {
          pos_ += 3;
          out = std::numeric_limits<double>::quiet_NaN();
          return true;
        }
        break;
      case 'I':
        if (starts("Infinity")) {
          pos_ += 8;
          out = std::numeric_limits<double>::infinity();
          return true;
        }
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (c == '-' && s_.substr(pos_ + 1).starts_with("Infinity")) {
            pos_ += 9;
            out = -std::numeric_limits<double>::infinity();
            return true;
          }
          return parse_number(out);
        }
        break;
    }
    return fail("Expecting value", pos_);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(Value& out) {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    const bool negative = s_[p] == '-';
    if (negative) ++p;
    if (p >= s_.size() || !is_digit(s_[p])) return fail("Expecting value", start);
    if (s_[p] == '0') {
      ++p;
    } else {
      while (p < s_.size() && is_digit(s_[p])) ++p;
    }
    const std::size_t int_end = p;
    bool is_float = false;
    if (p + 1 < s_.size() && s_[p] == '.' && is_digit(s_[p + 1])) {
      is_float = true;
      p += 2;
      while (p < s_.size() && is_digit(s_[p])) ++p;
    }
    std::size_t exp_at = std::string_view::npos;
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && is_digit(s_[q])) {
        is_float = true;
        exp_at = p;
        p = q;
        while (p < s_.size() && is_digit(s_[p])) ++p;
      }
    }
    pos_ = p;
    const char* first = s_.data() + start;
    const char* last = s_.data() + p;
    if (!is_float) {
      std::int64_t i64;
      if (std::from_chars(first, last, i64).ec == std::errc()) {
        out = i64;
        return true;
      }
      if (!negative) {
        std::uint64_t u64;
        if (std::from_chars(first, last, u64).ec == std::errc()) {
          out = u64;
          return true;
        }
      }
      // Larger than 64 bits: kept as the nearest float.
    }
    double d = 0;
    auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      d = out_of_range_value(start + (negative ? 1 : 0), int_end, exp_at, p);
      if (negative) d = -d;
    } else if (res.ec != std::errc()) {
      return fail("Expecting value", start);
    }
    out = d;
    return true;
  }

  // Overflow gives infinity, underflow zero, as Python's float() does.
  double out_of_range_value(std::size_t digits_at, std::size_t int_end, std::size_t exp_at,
                            std::size_t end) const {
    long long exp = 0;
    if (exp_at != std::string_view::npos) {
      std::size_t q = exp_at + 1;
      const bool neg = s_[q] == '-';
      if (s_[q] == '+' || s_[q] == '-') ++q;
      for (; q < end; ++q) {
        exp = exp * 10 + (s_[q] - '0');
        if (exp > 1000000000LL) break;
      }
      if (neg) exp = -exp;
    }
    // Decimal magnitude of the first significant digit.
    long long magnitude;
    std::size_t q = digits_at;
    while (q < int_end && s_[q] == '0') ++q;
    if (q < int_end) {
      magnitude = static_cast<long long>(int_end - q) - 1;
    } else {
      q = int_end + 1;  // past the '.'
      long long zeros = 0;
      while (q < end && s_[q] == '0') {
        ++zeros;
        ++q;
      }
      magnitude = -zeros - 1;
    }
    return magnitude + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }

  bool read_hex4(std::size_t at, unsigned& v) const {
    if (at + 4 > s_.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // The end of the run of bytes from `at` that a text holds as they are:
  // the first quote, backslash or control character, or the end.
  std::size_t plain_run_end(std::size_t at) const {
    // Eight bytes at a time while none is one of those.
    while (at + 8 <= s_.size()) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + at, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t q = w ^ (kOnes * '"');
      const std::uint64_t bs = w ^ (kOnes * '\\');
      // A byte below 0x20 (the high bit excluded, so non-ASCII is plain).
      const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
      const std::uint64_t quote = (q - kOnes) & ~q & kHigh;
      const std::uint64_t backslash = (bs - kOnes) & ~bs & kHigh;
      if (below_space | quote | backslash) break;
      at += 8;
    }
    while (at < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[at]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++at;
    }
    return at;
  }

  bool parse_string(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    for (;;) {
      // Copy a run of plain bytes at once.
      const std::size_t run = plain_run_end(pos_);
      if (out.empty() && run < s_.size() && s_[run] == '"') {
        out.assign(s_.data() + pos_, run - pos_);  // the whole text: no growing
      } else {
        out.append(s_.substr(pos_, run - pos_));
      }
      pos_ = run;
      if (pos_ >= s_.size()) return fail("Unterminated string starting at", start);
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail("Invalid control character at", pos_);
      if (pos_ + 1 >= s_.size()) return fail("Unterminated string starting at", start);
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned v;
          if (!read_hex4(pos_ + 2, v)) return fail("Invalid \\uXXXX escape", pos_ + 1);
          pos_ += 6;
          char32_t cp = v;
          if (v >= 0xD800 && v <= 0xDBFF) {
            unsigned low;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
                read_hex4(pos_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
            }
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            cp = 0xFFFD;
          }
          append_utf8(out, cp);
          continue;
        }
        default:
          return fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  std::string_view s_;
  int max_depth_;
  const JsonListReader* list_;
  std::vector<Frame> stack_;
  std::size_t pos_ = 0;
  bool opened_ = false;
  std::size_t max_values_;
  std::size_t held_ = 0;  // values read and not dropped
  bool too_many_values_ = false;
  bool too_deep_ = false;
  bool pending_list_;  // the value read next is the list read item by item
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t listed_at_ = kNone;  // the listed list's place on the stack, while it is open
  bool discarding_ = false;        // reading the rest of an item beyond a bound
  JsonBound discarded_for_ = JsonBound::kValues;  // the bound it is beyond
  ParseFailure fail_;
};

std::string describe(std::string_view text, const ParseFailure& f) {
  // Python's form: "<msg>: line L column C (char N)", counted in characters.
  std::size_t line = 1;
  std::size_t col = 1;
  std::size_t chars = 0;
  std::size_t i = 0;
  const std::size_t end = std::min(f.pos, text.size());
  while (i < end) {
    const char c = text[i];
    decode_utf8(text, i);
    ++chars;
    if (c == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return f.message + ": line " + std::to_string(line) + " column " + std::to_string(col) +
         " (char " + std::to_string(chars) + ")";
}

}  // namespace

JsonParse::~JsonParse() { release_json(value); }

void release_json(Value& root) noexcept {
  // The way down to the value being emptied; a chain deeper than this goes
  // on in a call of its own.
  constexpr std::size_t kPath = 256;
  std::array<Value*, kPath> path;
  std::size_t depth = 0;
  path[depth++] = &root;
  const auto filled = [](const Value& v) { return v.is_structured() && !v.empty(); };
  while (depth > 0) {
    Value& top = *path[depth - 1];
    if (!filled(top)) {
      --depth;
      continue;
    }
    Value& last = top.is_array() ? top.get_ref<Value::array_t&>().back()
                                 : top.get_ref<Value::object_t&>().back().second;
    if (filled(last)) {
      if (depth < kPath) {
        path[depth++] = &last;
        continue;
      }
      release_json(last);
    }
    // A leaf or an empty list or object: destroyed without allocating.
    if (top.is_array()) top.get_ref<Value::array_t&>().pop_back();
    else top.get_ref<Value::object_t&>().pop_back();
  }
}

JsonParse json_parse(std::string_view text, int max_depth, const JsonListReader* list, std::size_t max_values) {
  JsonParse result;
  if (!is_valid_utf8(text)) {
    result.error = "Invalid UTF-8";
    return result;
  }
  Parser parser(text, max_depth, list, max_values);
  Value v;
  bool ok;
  try {
    ok = parser.parse(v);
  } catch (const std::exception&) {
    // Most likely memory that ran out: what was read is freed before the
    // destructors run, which would allocate.
    parser.release();
    release_json(v);
    throw;
  }
  if (!ok) {
    parser.release();
    release_json(v);
    result.error = describe(text, parser.failure());
    result.too_many_values = parser.too_many_values();
    result.too_deep = parser.too_deep();
    return result;
  }
  result.ok = true;
  result.value = std::move(v);
  return result;
}

Value json_loads(std::string_view text, int max_depth) {
  JsonParse r = json_parse(text, max_depth);
  if (!r.ok) throw DecodeError(r.error);
  return std::move(r.value);
}

}  // namespace zelvo::base
