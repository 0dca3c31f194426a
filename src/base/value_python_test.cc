// Python's view of a JSON value: its type name and its truth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/value.h"

namespace zelvo::base {
namespace {

// Each JSON text is parsed and checked against Python's type name and bool(). The cases sit at
// each kind's edge between false and true, including the largest unsigned integer, negative zero
// and NaN.
TEST(PythonView, TypeNamesAndTruthOfParsedValues) {
  struct Case {
    const char* json;
    const char* type_name;
    bool truthy;
  };
  const std::vector<Case> cases = {
      {"null", "NoneType", false},
      {"false", "bool", false},
      {"true", "bool", true},
      {"0", "int", false},
      {"-3", "int", true},
      {"18446744073709551615", "int", true},
      {"0.0", "float", false},
      {"-0.0", "float", false},
      {"0.5", "float", true},
      {"NaN", "float", true},
      {"\"\"", "str", false},
      {"\" \"", "str", true},
      {"[]", "list", false},
      {"[0]", "list", true},
      {"{}", "dict", false},
      {"{\"a\": null}", "dict", true},
  };
  for (const Case& c : cases) {
    // Parsing puts each number in the kind the parser picks (signed, unsigned or float), and
    // python_type_name then maps that kind.
    const Value v = json_loads(c.json);
    EXPECT_STREQ(python_type_name(v), c.type_name) << c.json;
    EXPECT_EQ(is_truthy(v), c.truthy) << c.json;
  }
}

}  // namespace
}  // namespace zelvo::base
