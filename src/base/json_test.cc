#include "base/json.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"

namespace zelvo::base {
namespace {

TEST(JsonWriter, FloatsAsPythonWritesThem) {
  struct Case {
    double value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.0001, "0.0001"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_dumps_line(Value(c.value)), c.expected);
    EXPECT_EQ(json_dumps_jobs(Value::array({c.value})), std::string("[\n  ") + c.expected + "\n]");
  }
  EXPECT_EQ(json_dumps_line(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json_dumps_line(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWriter, StringEscapes) {
  // é, U+1F600 (a surrogate pair), "/", quote, backslash, controls, DEL.
  const Value v = "\xc3\xa9\xf0\x9f\x98\x80/\"\\\n\r\t\b\f\x01\x1f\x7f";
  EXPECT_EQ(json_dumps_line(v),
            "\"\\u00e9\\ud83d\\ude00/\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f\"");
  JsonStyle raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(json_dumps(v, raw),
            "\"\xc3\xa9\xf0\x9f\x98\x80/\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\"");
  // Keys are escaped the same way; bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(json_dumps_line(Value::object({{"\xe2\x80\xa8", "a\xff"}})), "{\"\\u2028\": \"a\\ufffd\"}");
}

Value sample() {
  Value v = Value::object();
  v["a"] = Value::array({1, 2.5, Value::object()});
  v["b"] = Value::array();
  v["c"] = "\xc3\xa9\xf0\x9f\x98\x80";
  v["d"] = nullptr;
  v["e"] = true;
  return v;
}

TEST(JsonWriter, ThreeFormsByteExact) {
  const std::string jobs =
      "{\n"
      "  \"a\": [\n"
      "    1,\n"
      "    2.5,\n"
      "    {}\n"
      "  ],\n"
      "  \"b\": [],\n"
      "  \"c\": \"\\u00e9\\ud83d\\ude00\",\n"
      "  \"d\": null,\n"
      "  \"e\": true\n"
      "}";
  EXPECT_EQ(json_dumps_jobs(sample()), jobs);
  EXPECT_EQ(json_dumps_fixture(sample()), jobs + "\n");
  EXPECT_EQ(json_dumps_line(sample()),
            "{\"a\": [1, 2.5, {}], \"b\": [], \"c\": \"\\u00e9\\ud83d\\ude00\", \"d\": null, \"e\": true}");
  EXPECT_EQ(json_dumps_jobs(Value::object()), "{}");
  EXPECT_EQ(json_dumps_jobs(Value::array()), "[]");
}

TEST(JsonWriter, OtherStyles) {
  JsonStyle zero;
  zero.indent = 0;
  const Value v = Value::array({Value::array({1, Value::array({2})}), Value::object({{"x", Value::object()}})});
  EXPECT_EQ(json_dumps(v, zero), "[\n[\n1,\n[\n2\n]\n],\n{\n\"x\": {}\n}\n]");
  JsonStyle compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  EXPECT_EQ(json_dumps(sample(), compact),
            "{\"a\":[1,2.5,{}],\"b\":[],\"c\":\"\\u00e9\\ud83d\\ude00\",\"d\":null,\"e\":true}");
}

TEST(JsonReader, RoundTripsWhatTheWriterWrites) {
  const JsonParse r = json_parse(json_dumps_jobs(sample()));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, sample());
  EXPECT_EQ(json_dumps_jobs(r.value), json_dumps_jobs(sample()));
}

TEST(JsonReader, AcceptsWhatPythonAccepts) {
  struct Case {
    std::string text;
    std::string as_line;  // the parsed value written back in one-line form
  };
  const std::vector<Case> cases = {
      {" [1] ", "[1]"},
      {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\": 3, \"b\": 2}"},  // last value wins, first place
      {"\"\\ud83d\\ude00 \\u00e9 \\/\"", "\"\\ud83d\\ude00 \\u00e9 /\""},
      {"\"\\ud800\"", "\"\\ufffd\""},  // a lone surrogate has no UTF-8 form
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"0.000000001e400", "Infinity"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1E+2", "100.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},  // beyond 64 bits: a float
      {"{\"k\": [true, false, null, \"\xc3\xa9\"]}", "{\"k\": [true, false, null, \"\\u00e9\"]}"},
  };
  for (const Case& c : cases) {
    const JsonParse r = json_parse(c.text);
    ASSERT_TRUE(r.ok) << c.text << ": " << r.error;
    EXPECT_EQ(json_dumps_line(r.value), c.as_line) << c.text;
  }
}

TEST(JsonReader, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  // Keys are compared after their escapes are read; each object has keys of
  // its own; a repeated key's new value may be of another kind.
  const JsonParse r = json_parse(
      R"({"a": 1, "b": {"a": 2, "a": [3]}, "\u0061": {"x": 1}, "c": 4, "b": 5, "a": {"y": 6, "y": 7}})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json_dumps_line(r.value), R"({"a": {"y": 7}, "b": 5, "c": 4})");

  // Many keys, then every even key again from the last back: the order
  // stays that of first appearance, the values are the repeats'.
  const int n = 50000;
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  for (int i = n - 2; i >= 0; i -= 2) text += "\"k" + std::to_string(i) + "\": \"again\", ";
  text += "\"last\": null}";
  const JsonParse many = json_parse(text);
  ASSERT_TRUE(many.ok) << many.error;
  ASSERT_EQ(many.value.size(), static_cast<std::size_t>(n + 1));
  int i = 0;
  for (auto it = many.value.begin(); it != many.value.end(); ++it, ++i) {
    if (i == n) {
      EXPECT_EQ(it.key(), "last");
      break;
    }
    ASSERT_EQ(it.key(), "k" + std::to_string(i));
    ASSERT_EQ(*it, i % 2 == 0 ? Value("again") : Value(i)) << it.key();
  }
  // Lookup by key still works on what the reader built.
  EXPECT_EQ(many.value.at("k49999"), 49999);
  EXPECT_EQ(many.value.at("k0"), "again");

  // Members read before and after a deeply nested one, at every level, all
  // stay where they were read (the reader's stack grows meanwhile).
  std::string nested;
  for (int level = 0; level < 300; ++level) nested += "{\"before\": " + std::to_string(level) + ", \"inner\": ";
  nested += "[]";
  for (int level = 299; level >= 0; --level) nested += ", \"after\": " + std::to_string(level) + ", \"before\": -1}";
  const JsonParse deep = json_parse(nested);
  ASSERT_TRUE(deep.ok) << deep.error;
  const Value* at = &deep.value;
  for (int level = 0; level < 300; ++level) {
    ASSERT_EQ(at->size(), 3u);
    EXPECT_EQ(at->begin().key(), "before");
    EXPECT_EQ(at->at("before"), -1);
    EXPECT_EQ(at->at("after"), level);
    at = &at->at("inner");
  }
  EXPECT_EQ(*at, Value::array());
}

TEST(JsonReader, RejectsBadTextWithPythonsReasons) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {".5", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"tru", "Expecting value: line 1 column 1 (char 0)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[\n\"\xc3\xa9\",\n x]", "Expecting value: line 3 column 2 (char 8)"},
      {"\xef\xbb\xbf{}", "Expecting value: line 1 column 1 (char 0)"},  // a BOM is not JSON
      {"[\"\xff\"]", "Invalid UTF-8"},
      {"\"\xed\xa0\x80\"", "Invalid UTF-8"},
  };
  for (const Case& c : cases) {
    const JsonParse r = json_parse(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
  EXPECT_THROW(json_loads("[1,"), DecodeError);
  EXPECT_EQ(json_loads("[1]"), Value::array({1}));
}

TEST(JsonReader, CapsNesting) {
  auto nested = [](int depth, const char* open, const char* inner, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(json_parse(nested(512, "[", "", "]")).ok);
  EXPECT_FALSE(json_parse(nested(513, "[", "", "]")).ok);
  EXPECT_TRUE(json_parse(nested(512, "{\"k\":", "1", "}")).ok);
  const JsonParse deep = json_parse(nested(513, "{\"k\":", "1", "}"));
  EXPECT_FALSE(deep.ok);
  EXPECT_NE(deep.error.find("Nesting deeper than 512"), std::string::npos) << deep.error;
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(json_parse(std::string(1000000, '[')).ok);
  EXPECT_FALSE(json_parse(nested(3, "[", "", "]"), 2).ok);
  EXPECT_TRUE(json_parse(nested(2, "[", "", "]"), 2).ok);
}

// The top-level object's listed list is handed over item by item, in
// order; what the reader does not keep is not in the value. A list of the
// same name deeper down is read as any other, and a repeated key opens
// the list again.
TEST(JsonReader, AListedListIsHandedOverItemByItem) {
  std::vector<std::pair<std::size_t, std::string>> seen;
  int starts = 0;
  JsonListReader list;
  list.key = "findings";
  list.start = [&] { ++starts; };
  list.item = [&](Value& item, std::size_t index) {
    seen.emplace_back(index, json_dumps_line(item));
    return item.is_object() && !item.empty();
  };
  const JsonParse r = json_parse(
      R"({"status": "findings", "findings": [{}, {"a": [1, {"b": 2}]}, [], 3, {"findings": [0]}], "x": {"findings": [1]}})",
      kJsonMaxDepth, &list);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(starts, 1);
  const std::vector<std::pair<std::size_t, std::string>> expected = {
      {0, "{}"}, {1, R"({"a": [1, {"b": 2}]})"}, {2, "[]"}, {3, "3"}, {4, R"({"findings": [0]})"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(json_dumps_line(r.value),
            R"({"status": "findings", "findings": [{"a": [1, {"b": 2}]}, {"findings": [0]}], "x": {"findings": [1]}})");

  seen.clear();
  const JsonParse twice = json_parse(R"({"findings": [{}], "findings": []})", kJsonMaxDepth, &list);
  ASSERT_TRUE(twice.ok);
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(json_dumps_line(twice.value), R"({"findings": []})");
  EXPECT_FALSE(json_parse(R"({"findings": [{}, }])", kJsonMaxDepth, &list).ok);
}

// A bound on the values held at once: what a listed list's reader drops
// counts no more, so a long list of small items passes while many values
// in one item, or outside the list, do not.
TEST(JsonReader, AValueBoundCountsTheValuesHeldAtOnce) {
  JsonListReader list;
  list.key = "findings";
  list.item = [](Value&, std::size_t) { return false; };
  std::string many_items = R"({"findings": [{})";
  for (int i = 0; i < 1000; ++i) many_items += R"(, {"a": 1})";
  many_items += "]}";
  struct Case {
    std::string text;
    std::size_t max_values;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"[1, 2, 3]", 4, true},
      {"[1, 2, 3]", 3, false},
      {many_items, 10, true},
      {R"({"findings": [{"a": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]}]})", 10, false},
      {R"({"findings": [], "x": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]})", 10, false},
  };
  for (const Case& c : cases) {
    const JsonParse r = json_parse(c.text, kJsonMaxDepth, &list, c.max_values);
    EXPECT_EQ(r.ok, c.ok) << c.text.substr(0, 60) << " " << r.error;
    EXPECT_EQ(r.too_many_values, !c.ok) << c.text.substr(0, 60);
    if (!c.ok) {
      EXPECT_TRUE(r.error.starts_with("More than " + std::to_string(c.max_values) + " values")) << r.error;
    }
  }
}

// With `oversized`, the bounds hold for each item on its own: an item
// beyond one is told by its place and the bound and dropped, the rest of it
// still read and checked, and the items after it are read as before.
// Outside the list, either bound fails the text.
TEST(JsonReader, AnItemBeyondABoundIsToldAndTheRestReadOn) {
  std::vector<std::string> seen;  // "<place>:<item>", or "<place>:values" / "<place>:nesting"
  JsonListReader list;
  list.key = "findings";
  list.item = [&](Value& item, std::size_t index) {
    seen.push_back(std::to_string(index) + ":" + json_dumps_line(item));
    return false;
  };
  list.oversized = [&](std::size_t index, JsonBound bound) {
    seen.push_back(std::to_string(index) + (bound == JsonBound::kValues ? ":values" : ":nesting"));
  };
  std::string many_keys = "{";
  for (int i = 0; i < 20; ++i) many_keys += "\"k" + std::to_string(i) + "\": [" + std::to_string(i) + "], ";
  many_keys += "\"k3\": 3}";
  struct Case {
    std::string text;
    bool whole;
    std::vector<std::string> seen;
    std::string rest;  // "" when it does not parse
    bool too_many_values = false;
    bool too_deep = false;
  };
  // Nesting 6 deep at most: the list at level 2, its items' values from 3.
  const std::vector<Case> cases = {
      {R"({"findings": [{"a": 1}, [1, 2, 3, 4, 5], [1, 2, 3, 4], 7], "x": 1})", false,
       {R"(0:{"a": 1})", "1:values", "2:[1, 2, 3, 4]", "3:7"}, R"({"findings": [], "x": 1})"},
      // Nested values and repeated keys past the bound are read without being held.
      {R"({"findings": [{"k": [1, 2], "k": {"m": [3, 4, {"n": 5}]}, "k": 6, "z": [[7]]}, 8]})", false,
       {"0:values", "1:8"}, R"({"findings": []})"},
      {R"({"findings": [)" + many_keys + R"(, {}]})", false, {"0:values", "1:{}"}, R"({"findings": []})"},
      // The values outside the list and those of one item are each bounded.
      {R"({"a": [1, 2], "findings": [[1, 2, 3, 4]]})", false, {"0:[1, 2, 3, 4]"}, R"({"a": [1, 2], "findings": []})"},
      {R"({"findings": [], "x": [1, 2, 3, 4, 5]})", false, {}, "", true},
      // So is the nesting of one item, whatever its levels hold, and the
      // first bound an item passes is the one told.
      {R"({"findings": [[[[[1]]]], [[[[[]]]]], {"a": {"b": {"c": {"d": {"e": 1}}}}}, [[[[[], {}]]]], 2]})", false,
       {"0:[[[[1]]]]", "1:nesting", "2:nesting", "3:nesting", "4:2"}, R"({"findings": []})"},
      {R"({"findings": [[[[[[[[[{"k": [[], {"m": ["s", 1.5, null, true]}]}], []]]]]]]], 3]})", false,
       {"0:nesting", "1:3"}, R"({"findings": []})"},
      {R"({"findings": [[1, 2, 3, 4, 5, [[[[1]]]]], [[[[[1, 2, 3, 4, 5, 6]]]]]]})", false,
       {"0:values", "1:nesting"}, R"({"findings": []})"},
      // An item past a bound is read to its end all the same.
      {R"({"findings": [[1, 2, 3, 4, 5, 6, }]]})", false, {}, ""},
      {R"({"findings": [[[[[[1, }]]]]]})", false, {}, ""},
      {R"({"findings": [[[[[{"a" 1}]]]]]})", false, {}, ""},
      {R"({"findings": [[[[[{"a": 1,}]]]]]})", false, {}, ""},
      {R"({"findings": [[[[[[1]]]]])", false, {}, ""},
      {R"({"findings": [[[[["\x"]]]]]})", false, {}, ""},
      // The text itself as the list.
      {R"([{}, [1, 2, 3, 4, 5, 6], 7])", true, {"0:{}", "1:values", "2:7"}, "[]"},
      {R"({"findings": [[1, 2, 3, 4, 5, 6], 7]})", true, {"0:values", "1:7"}, R"({"findings": []})"},
      {R"([{}, 7])", false, {}, "[{}, 7]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    seen.clear();
    list.whole = c.whole;
    const JsonParse r = json_parse(c.text, 6, &list, 5);
    EXPECT_EQ(r.ok, !c.rest.empty()) << r.error;
    if (r.ok) {
      EXPECT_EQ(seen, c.seen);
      EXPECT_EQ(json_dumps_line(r.value), c.rest);
    }
    EXPECT_EQ(r.too_many_values, c.too_many_values) << r.error;
    EXPECT_EQ(r.too_deep, c.too_deep) << r.error;
  }
}

TEST(JsonReader, AReleasedValueIsEmpty) {
  Value v = json_loads(R"({"a": [[[1, {"b": [2, 3]}]], "x"], "c": {}})");
  release_json(v);
  EXPECT_TRUE(v.empty());
  Value deep = json_loads(std::string(600, '[') + std::string(600, ']'), 1000);
  release_json(deep);
  EXPECT_TRUE(deep.empty());
}

// Memory that runs out while a text is read is told as such, never as bad
// text, and never ends the process: what was read is freed without
// allocating. (A sanitizer's run cannot live under an address-space
// limit.)
TEST(JsonReader, MemoryThatRunsOutIsThrownNotTakenForBadText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  std::string text = "[";
  for (int i = 0; i < 4000000; ++i) text += "{}, ";
  text += "{}]";
  // Room for a little more than the process holds now, far less than the
  // value of four million objects.
  zelvo::testing::expect_exits_well_with_little_memory(rlim_t{64} << 20, [&] {
    try {
      json_parse(text);
      return 1;
    } catch (const std::bad_alloc&) {
      return 0;
    }
  });
#endif
}

// The part of an item past a bound costs no memory in step with it: an
// item of millions of values, in a list or in an object of as many keys,
// or nested millions of levels deep, is read in little more room than its
// text.
TEST(JsonReader, AnItemBeyondTheBoundIsNotHeld) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  std::string text = R"({"findings": [[)";
  for (int i = 0; i < 1000000; ++i) text += "{}, ";
  text += R"({}], {)";
  for (int i = 0; i < 1000000; ++i) text += "\"" + std::to_string(i) + "\": 0, ";
  text += R"("x": 0}, )" + std::string(4000000, '[') + std::string(4000000, ']') + R"(, {}]})";
  zelvo::testing::expect_exits_well_with_little_memory(rlim_t{16} << 20, [&] {
    std::vector<std::size_t> oversized;
    std::size_t handed = 0;
    JsonListReader list;
    list.key = "findings";
    list.item = [&](Value&, std::size_t) { ++handed; return false; };
    list.oversized = [&](std::size_t index, JsonBound) { oversized.push_back(index); };
    try {
      const JsonParse r = json_parse(text, kJsonMaxDepth, &list, 1000);
      return r.ok && handed == 1 && oversized == std::vector<std::size_t>{0, 1, 2} ? 0 : 1;
    } catch (const std::bad_alloc&) {
      return 2;
    }
  });
#endif
}

}  // namespace
}  // namespace zelvo::base
