/*
 * Checks what Validator reports, not just whether an instance is valid: the number, order,
 * messages, instance paths and both keyword locations of violations. It also checks number
 * equality across integer and float, patterns read as ECMAScript reads them, refusal to fetch
 * remote references, and SchemaError for reference loops, runaway depth and bad patterns. J parses
 * every schema and instance from JSON text. instance_pointer, places and describe turn error lists
 * into strings, so a whole expected list is compared at once and a failing assertion prints every
 * error. Listener opens a loopback socket to show that no connection is attempted.
 */
#include "distribution/json_schema.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace zelvo::distribution::json_schema {
namespace {

using base::Value;

Value J(const char* text) { return base::json_loads(text); }

// An instance location as a JSON pointer ("" for the root, "/a/0").
std::string instance_pointer(const std::vector<PathStep>& location) {
  std::string out;
  for (const auto& step : location) {
    out += "/";
    if (const auto* name = std::get_if<std::string>(&step)) {
      // Escaping follows JSON Pointer: "~" becomes "~0" and "/" becomes "~1", so the step "a/b"
      // prints as "/a~1b" while the step itself stays "a/b"; an index step 2 prints as "/2".
      for (char c : *name) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    } else {
      out += std::to_string(std::get<std::size_t>(step));
    }
  }
  return out;
}

// One error's places, as "instance | keyword location | absolute | keyword".
std::vector<std::string> places(const std::vector<ValidationError>& errors) {
  // Leaves the message out, so location expectations do not depend on wording; the keyword comes
  // last.
  std::vector<std::string> out;
  for (const auto& e : errors) {
    out.push_back(instance_pointer(e.instance_location) + " | " + e.keyword_location + " | " +
                  e.absolute_keyword_location + " | " + e.keyword);
  }
  return out;
}

// The same places as places(), but with the message instead of the keyword, one error per line;
// used as the diagnostic streamed after a failing assertion.
std::string describe(const std::vector<ValidationError>& errors) {
  std::string out;
  for (const auto& e : errors) {
    out += instance_pointer(e.instance_location) + " | " + e.keyword_location + " | " + e.absolute_keyword_location +
           " | " + e.message + "\n";
  }
  return out;
}

TEST(JsonSchemaValidator, ReportsEveryViolationWithItsLocations) {
  const Validator v(J(R"({
    "$id": "http://example.com/s/root.json",
    "type": "object",
    "required": ["name", "tags"],
    "properties": {
      "version": {"$ref": "#/$defs/semver"},
      "items": {"type": "array", "items": {"$ref": "item.json"}},
      "a/b": {"type": "integer"}
    },
    "$defs": {
      "semver": {"type": "string", "pattern": "^[0-9]+\\.[0-9]+$"},
      "item": {"$id": "item.json", "type": "object", "properties": {"n": {"minimum": 1}}}
    }
  })"));
  const auto errors = v.errors(J(R"({"version": "x", "items": [{"n": 1}, {"n": 0}, 7], "a/b": 1.5})"));
  // Six violations: 'name' and 'tags' are missing, "x" fails the pattern, item 1 has n = 0 < 1,
  // and item 2 (7) is not an object, while 1.5 is not an integer; item 0 with n = 1 meets the
  // inclusive minimum.
  ASSERT_EQ(errors.size(), 6u) << describe(errors);
  const std::vector<std::string> expected = {
      " | /required | http://example.com/s/root.json#/required | required",
      " | /required | http://example.com/s/root.json#/required | required",
      "/version | /properties/version/$ref/pattern | http://example.com/s/root.json#/$defs/semver/pattern | pattern",
      "/items/1/n | /properties/items/items/$ref/properties/n/minimum | "
      "http://example.com/s/item.json#/properties/n/minimum | minimum",
      "/items/2 | /properties/items/items/$ref/type | http://example.com/s/item.json#/type | type",
      "/a~1b | /properties/a~1b/type | http://example.com/s/root.json#/properties/a~1b/type | type",
  };
  EXPECT_EQ(places(errors), expected);
  EXPECT_EQ(errors[0].message, "'name' is a required property");
  EXPECT_EQ(errors[1].message, "'tags' is a required property");
  // The pattern has one backslash before the dot; the message shows it doubled, which this non-raw
  // literal writes as four.
  EXPECT_EQ(errors[2].message, "'x' does not match '^[0-9]+\\\\.[0-9]+$'");
  EXPECT_EQ(errors[3].message, "0 is less than the minimum of 1");
  EXPECT_EQ(errors[4].message, "7 is not of type 'object'");
  EXPECT_EQ(errors[5].message, "1.5 is not of type 'integer'");
  // The last step is a name with a "/" in it, kept whole.
  EXPECT_EQ(std::get<std::string>(errors[5].instance_location.at(0)), "a/b");
  // Index steps are held as std::size_t, not as strings: 7 sits at index 2 of "items".
  EXPECT_EQ(std::get<std::size_t>(errors[4].instance_location.at(1)), 2u);
}

TEST(JsonSchemaValidator, CombiningKeywordsGiveOneViolationWithTheirContext) {
  const Validator v(J(R"({
    "properties": {
      "any": {"anyOf": [{"type": "string"}, {"minimum": 10}]},
      "one": {"oneOf": [{"type": "integer"}, {"minimum": 0}]},
      "not": {"not": {"const": 3}},
      "all": {"allOf": [{"type": "integer"}, {"maximum": 0}]},
      "has": {"contains": {"const": "x"}},
      "never": false
    }
  })"));
  const auto errors = v.errors(J(R"({"any": 5, "one": 4, "not": 3, "all": 2.5, "has": ["y", "z"], "never": "z"})"));
  // Seven errors: one each for any, one, not, has and never, and two for all, because 2.5 fails
  // both the integer type and maximum 0.
  ASSERT_EQ(errors.size(), 7u) << describe(errors);
  EXPECT_EQ(errors[0].keyword_location, "/properties/any/anyOf");
  EXPECT_EQ(errors[0].message, "5 is not valid under any of the given schemas");
  ASSERT_EQ(errors[0].context.size(), 2u);
  EXPECT_EQ(errors[0].context[0].keyword_location, "/properties/any/anyOf/0/type");
  EXPECT_EQ(errors[0].context[1].keyword_location, "/properties/any/anyOf/1/minimum");
  // 4 matches both subschemas, so oneOf fails for matching more than one; the message renders the
  // subschemas with single quotes.
  EXPECT_EQ(errors[1].message, "4 is valid under each of {'type': 'integer'}, {'minimum': 0}");
  EXPECT_EQ(errors[2].message, "3 should not be valid under {'const': 3}");
  // allOf passes its subschemas' failures on, each at its own place.
  EXPECT_EQ(errors[3].keyword_location, "/properties/all/allOf/0/type");
  EXPECT_EQ(errors[4].keyword_location, "/properties/all/allOf/1/maximum");
  EXPECT_EQ(errors[5].keyword_location, "/properties/has/contains");
  // Neither "y" nor "z" equals "x", so contains carries one failure per array item in its context.
  EXPECT_EQ(errors[5].context.size(), 2u);
  EXPECT_EQ(instance_pointer(errors[5].context[1].instance_location), "/has/1");
  // A false subschema gives an error with an empty keyword, located at the subschema itself.
  EXPECT_EQ(errors[6].keyword, "");
  EXPECT_EQ(errors[6].keyword_location, "/properties/never");
  EXPECT_EQ(errors[6].message, "False schema does not allow 'z'") << describe(errors);
}

TEST(JsonSchemaValidator, UnevaluatedAndAdditionalPropertiesNameTheStrayKeys) {
  const Validator v(J(R"({
    "allOf": [{"properties": {"a": true}}],
    "properties": {"nested": {"properties": {"x": true}, "additionalProperties": false}},
    "unevaluatedProperties": false
  })"));
  // "a" counts as evaluated through allOf and "nested" through properties, so
  // unevaluatedProperties objects only to "b". Inside nested, "x" is declared and "y" and "z" both
  // go into one additionalProperties error.
  const auto errors = v.errors(J(R"({"a": 1, "nested": {"x": 1, "y": 2, "z": 3}, "b": 2})"));
  ASSERT_EQ(errors.size(), 2u) << describe(errors);
  EXPECT_EQ(instance_pointer(errors[0].instance_location), "/nested");
  // The verb follows the count: "were" for two keys here, "was" for the single key below.
  EXPECT_EQ(errors[0].message, "Additional properties are not allowed ('y', 'z' were unexpected)");
  EXPECT_EQ(instance_pointer(errors[1].instance_location), "");
  EXPECT_EQ(errors[1].keyword_location, "/unevaluatedProperties");
  EXPECT_EQ(errors[1].message, "Unevaluated properties are not allowed ('b' was unexpected)");
}

TEST(JsonSchemaValidator, FormatIsOnlyAnAnnotation) {
  const Validator v(J(R"({"properties": {"when": {"format": "date-time"}, "who": {"format": "email"}}})"));
  // Neither value is a real date-time or email address, yet no violation is reported.
  EXPECT_TRUE(v.errors(J(R"({"when": "yesterday", "who": "nobody"})")).empty());
}

TEST(JsonSchemaValidator, NumbersCompareByValueAcrossIntegerAndFloat) {
  const Validator v(J(R"({"enum": [1, [2.0], {"a": 3}], "multipleOf": 0.5})"));
  // 1.0 equals the enum member 1 and, being 2 × 0.5, is a multiple of 0.5.
  EXPECT_TRUE(v.errors(J("1.0")).empty());
  // [2] equals [2.0] element by element; an array is not a number, so multipleOf does not restrict
  // it.
  EXPECT_TRUE(v.errors(J("[2]")).empty());
  // true is not in the enum: a boolean never equals the number 1.
  EXPECT_FALSE(v.errors(J("true")).empty());
  // Each bound accepts its own value, the largest unsigned and the smallest signed 64-bit integer,
  // while the float 1e20 lies above the maximum of about 1.8e19.
  const Validator big(J(R"({"maximum": 18446744073709551615, "minimum": -9223372036854775808})"));
  EXPECT_TRUE(big.errors(J("18446744073709551615")).empty());
  EXPECT_TRUE(big.errors(J("-9223372036854775808")).empty());
  EXPECT_FALSE(big.errors(J("1e20")).empty());
  // Key order does not matter for equality.
  const Validator c(J(R"({"const": {"a": 1, "b": 2}, "uniqueItems": true})"));
  EXPECT_TRUE(c.errors(J(R"({"b": 2, "a": 1})")).empty());
  const Validator u(J(R"({"uniqueItems": true})"));
  // 1.0 equals 1 and key order is ignored, so the two items are duplicates and uniqueItems fails.
  EXPECT_FALSE(u.errors(J(R"([{"a": 1, "b": 2}, {"b": 2, "a": 1.0}])")).empty());
}

// A listening socket on 127.0.0.1 that nobody should connect to.
class Listener {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The && chain stops at the first failing call, leaving ok_ false.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof addr;
    ok_ = ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // A pending connection makes a listening socket readable; poll waits at most 100 ms, so false
  // means nothing arrived in that time.
  bool contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

TEST(JsonSchemaValidator, NeverFetchesAReferencedDocument) {
  Listener server;
  ASSERT_TRUE(server.ok());
  // The reference points at the live listener, so any fetch would queue a connection that
  // contacted() would see.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/schema.json";
  const Validator v(Value{{"properties", {{"a", {{"$ref", url}}}}}});
  EXPECT_TRUE(v.errors(J(R"({"b": 1})")).empty());  // not reached: nothing to resolve
  // Evaluating the reference must throw a SchemaError that names the URL, not report a violation.
  try {
    v.errors(J(R"({"a": 1})"));
    FAIL() << "a remote reference resolved";
  } catch (const SchemaError& e) {
    EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server.contacted());
}

TEST(JsonSchemaValidator, EndlessReferenceLoopsAndRunawayDepthAreErrorsNotCrashes) {
  const Validator loop(
      J(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})"));
  // a and b refer to each other with nothing in between, so evaluation never moves into the
  // instance; this must end in SchemaError.
  EXPECT_THROW(loop.errors(J("1")), SchemaError);

  // A recursive schema over the deepest document the JSON reader accepts.
  const Validator tree(J(R"({"type": "array", "items": {"$ref": "#"}})"));
  // Exactly base::kJsonMaxDepth nested arrays, the deepest the reader accepts, must validate
  // cleanly, so the validator's own depth limit must allow at least that much.
  const Value deepest =
      base::json_loads(std::string(base::kJsonMaxDepth, '[') + std::string(base::kJsonMaxDepth, ']'));
  EXPECT_TRUE(tree.errors(deepest).empty());
  Value deep = Value::array();
  // Built directly, not parsed, so the reader's depth limit does not apply; recursing through "#"
  // at each level must stop with SchemaError.
  for (int i = 0; i < 5000; ++i) deep = Value::array({std::move(deep)});
  EXPECT_THROW(tree.errors(deep), SchemaError);
}

TEST(JsonSchemaValidator, PatternsAreReadAsEcmaScriptReadsThem) {
  struct Case {
    const char* pattern;  // as written in the schema's JSON text
    const char* instance;
    bool valid;
  };
  const Case cases[] = {
      // "$" is the very end; a final line feed is not before it.
      {R"(^[0-9]+$)", R"("123")", true},
      {R"(^[0-9]+$)", R"("123\n")", false},
      {R"(^a$)", R"("a\nb")", false},
      // "\uXXXX" escapes, surrogate pairs and "\u{...}"; an escaped
      // backslash before "u" stays a backslash.
      {R"(^\\u00e9$)", R"("\u00e9")", true},
      {R"(^[\\u0041-\\u005A]+$)", R"("ABC")", true},
      {R"(^[\\u0041-\\u005A]+$)", R"("abc")", false},
      {R"(^\\ud83d\\ude00$)", R"("\ud83d\ude00")", true},
      {R"(^\\u{1F600}$)", R"("\ud83d\ude00")", true},
      {R"(^\\\\u0041$)", R"("\\u0041")", true},
      {R"(^\\u$)", R"("u")", true},
      // Long category names still work beside them.
      {R"(^\\p{Letter}\\u0020$)", R"("x ")", true},
  };
  for (const Case& c : cases) {
    // The pattern is spliced into the JSON unescaped, so each case writes its JSON escapes itself.
    const Validator v(J(("{\"pattern\": \"" + std::string(c.pattern) + "\"}").c_str()));
    EXPECT_EQ(v.errors(J(c.instance)).empty(), c.valid) << c.pattern << " on " << c.instance;
  }
}

TEST(JsonSchemaValidator, UnusableSchemasAreSchemaErrors) {
  // A number is neither an object nor a boolean, so construction itself throws.
  EXPECT_THROW(Validator(J("3")), SchemaError);
  // The bad pattern fails only when evaluation applies it to a string instance.
  EXPECT_THROW(Validator(J(R"({"pattern": "("})")).errors(J("\"x\"")), SchemaError);
  // A dangling $ref likewise fails only when evaluation reaches it.
  EXPECT_THROW(Validator(J(R"({"$ref": "#/$defs/missing"})")).errors(J("1")), SchemaError);
  // An invalid pattern that is never used is no error.
  EXPECT_TRUE(Validator(J(R"({"pattern": "("})")).errors(J("1")).empty());
}

}  // namespace
}  // namespace zelvo::distribution::json_schema
