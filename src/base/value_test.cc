#include "base/value.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/testing.h"

namespace zelvo::base {
namespace {

TEST(FloatRepr, ShortestDigitsInPythonForm) {
  struct Case {
    double value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {9007199254740993.0, "9007199254740992.0"},
      {1.5e300, "1.5e+300"},
      {2.5e-7, "2.5e-07"},
      {-1.5e-10, "-1.5e-10"},
      {1e22, "1e+22"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_repr(c.value), c.expected) << c.expected;
}

TEST(Repr, PythonForms) {
  Value mapping = Value::object();
  mapping["k"] = Value::array({false});
  mapping["it's"] = nullptr;
  const Value list = Value::array({1, "a", nullptr, true, 1.5, mapping, Value::object(), Value::array()});
  EXPECT_EQ(repr(list), "[1, 'a', None, True, 1.5, {'k': [False], \"it's\": None}, {}, []]");
  EXPECT_EQ(repr(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(repr(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(text_form(Value("plain 'text'")), "plain 'text'");
  EXPECT_EQ(text_form(Value(nullptr)), "None");
  EXPECT_EQ(text_form(Value(2.0)), "2.0");
  EXPECT_EQ(text_form(Value::array({"a"})), "['a']");
}

// A value shown in a message: whole when its quoted form is short, else by
// its kind, whatever its size.
TEST(ShownValue, ShortScalarsInQuotedFormTheRestByKind) {
  struct Case {
    Value value;
    std::string shown;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"APPLY", "'APPLY'", true},
      {std::string(38, 'x'), "'" + std::string(38, 'x') + "'", true},
      {std::string(39, 'x'), "a long text", false},
      {std::string(20, '\x01'), "a long text", false},  // short, but not its quoted form
      {std::string(60u << 20, 'x'), "a long text", false},
      {12, "12", true},
      {nullptr, "None", true},
      {true, "True", true},
      {Value::array({1}), "a list", false},
      {Value::object(), "an object", false},
  };
  for (const Case& c : cases) {
    bool whole = !c.whole;
    EXPECT_EQ(shown_value(c.value, &whole), c.shown);
    EXPECT_EQ(whole, c.whole) << c.shown;
  }
  EXPECT_EQ(shown_text("it's"), "\"it's\"");
}

TEST(Repr, Tuples) {
  EXPECT_EQ(tuple_repr({}), "()");
  EXPECT_EQ(tuple_repr({"a"}), "('a',)");
  EXPECT_EQ(tuple_repr({"a", 1, nullptr}), "('a', 1, None)");
}

// A value of many lists and mappings goes where not one more byte can be
// had, as it must while a memory failure unwinds: nothing is allocated to
// free it, so the process does not abort.
TEST(Value, GoesWithoutAllocating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    Value v = Value::array();
    for (int i = 0; i < 100000; ++i) {
      v.push_back(Value{{"file_path", "app.py"}, {"attribution", Value::array({Value{{"agent_name", "kai"}}})}});
    }
    if (!zelvo::testing::limit_address_space(rlim_t{4} << 20)) ::_exit(3);
    // Every block the allocator could still give is taken, down to the
    // smallest, and kept.
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{1} << 12, std::size_t{64}, std::size_t{16}}) {
      while (std::malloc(size) != nullptr) {
      }
    }
    { const Value gone = std::move(v); }
    ::_exit(v.is_null() ? 0 : 1);
  }
  EXPECT_TRUE(zelvo::testing::ended_as(pid, 0));
#endif
}

}  // namespace
}  // namespace zelvo::base
