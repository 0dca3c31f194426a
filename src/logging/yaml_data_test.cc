/*
 * Tests yaml_data against YAML 1.1 resolution and against what a safe reader builds. by_regex
 * holds the resolution patterns as std::regex and serves as the reference. A sample list and
 * 100000 random short texts must resolve the same way through both. Long texts show the matchers
 * handle any length. The last two tests compare exact ValueError and RepresentationException
 * messages.
 */
#include "logging/yaml_data.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "base/errors.h"

namespace zelvo::logging::yaml_data {
namespace {

// YAML 1.1's resolution patterns, as regular expressions: the reference the
// hand-written matchers must agree with on short texts.
ScalarKind by_regex(const std::string& v) {
  // Static, so each pattern is compiled once across all the calls from the random loop.
  static const std::regex bool_re(
      "^(yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$");
  // The empty alternative makes "" null.
  static const std::regex null_re("^(~|null|Null|NULL|)$");
  static const std::regex int_re(
      "^([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+)$");
  static const std::regex float_re(
      "^([-+]?([0-9][0-9_]*)\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9_]+([eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$");
  static const std::regex timestamp_re(
      "^([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|"
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?([Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9]"
      "(\\.[0-9]*)?(([ \\t]*)Z|[-+][0-9][0-9]?(:[0-9][0-9])?)?)$");
  // The same order as resolve_plain, so texts matching several patterns get the same kind from
  // both.
  if (std::regex_match(v, bool_re)) return ScalarKind::Bool;
  if (std::regex_match(v, null_re)) return ScalarKind::Null;
  if (std::regex_match(v, int_re)) return ScalarKind::Int;
  if (std::regex_match(v, float_re)) return ScalarKind::Float;
  if (std::regex_match(v, timestamp_re)) return ScalarKind::Timestamp;
  return ScalarKind::Str;
}

TEST(YamlData, PlainScalarsResolveAsYaml11Says) {
  // Boundary cases: "08" is not octal, "1:60" tests the 0-5 rule, "1.0e5" lacks the exponent sign,
  // "2024-1-2" is a short date-only form, "-.nan" is a signed nan.
  const char* samples[] = {"",        "~",          "null",      "Yes",        "off",        "0",
                           "-0",      "017",        "08",        "0b101",      "0b",         "0x1F",
                           "0x",      "+12_3",      "1:30",      "1:7:59",     "1:60",       "1:",
                           "1.5",     "1.",         ".5",        "-.5",        "1e5",        "1.0e+5",
                           "1.0e5",   ".inf",       "-.Inf",     ".NaN",       "-.nan",      "1:30.5",
                           "2024-01-02", "2024-1-2", "2024-01-02T10:20:30", "2024-1-2 1:20:30.25 Z",
                           "2024-01-02t10:20:30+05:30", "2024-01-02 10:20:30-5", "2024-01-02T10:20",
                           "debug",   "WARNING",    "1_000",     "0_7",        "0x_",        "12:345"};
  for (const char* s : samples) EXPECT_EQ(resolve_plain(s), by_regex(s)) << "'" << s << "'";

  // Many short texts over the characters the patterns care about.
  std::mt19937 gen(13);
  // Digits, separators, exponent and tag letters, blanks, and the letters of inf and nan, so
  // random texts often come close to a pattern.
  const std::string alphabet = "0123456789_:.-+eEbxTtZ \tnaifNIF~";
  // Lengths from 0 to 12 keep the regex reference cheap over 100000 texts.
  std::uniform_int_distribution<std::size_t> len(0, 12), pick(0, alphabet.size() - 1);
  for (int k = 0; k < 100000; ++k) {
    std::string s;
    for (std::size_t n = len(gen); n > 0; --n) s += alphabet[pick(gen)];
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(resolve_plain(s), by_regex(s)) << "'" << s << "'";
  }
}

TEST(YamlData, LongScalarsResolveWithoutRecursion) {
  // Far longer than the random texts; these results are stated directly, not compared with
  // by_regex.
  const std::string digits(30000, '7');
  EXPECT_EQ(resolve_plain(digits), ScalarKind::Int);
  EXPECT_EQ(resolve_plain(digits + "." + digits), ScalarKind::Float);
  // 100000 underscores and then a stray letter: the matcher must scan all of them and still reject
  // the text.
  EXPECT_EQ(resolve_plain("1" + std::string(100000, '_') + "x"), ScalarKind::Str);
  std::string clock = "1";
  // Every part is ":59" (first digit 5, second 9), so 10000 clock parts resolve to Int.
  for (int i = 0; i < 10000; ++i) clock += ":59";
  EXPECT_EQ(resolve_plain(clock), ScalarKind::Int);
}

TEST(YamlData, TextMustBeUtf8WithoutForbiddenCharacters) {
  // Multi-byte characters mixed with the allowed tab, carriage return and line feed.
  EXPECT_NO_THROW(check_text("cli: d\xc3\xa9" "bug\t\r\n\xef\xbb\xbf \xf0\x9f\x98\x80"));
  // The expected messages give byte positions in the text, not character counts.
  const std::pair<std::string, std::string> bad[] = {
      {"cli: \xff", "'utf-8' codec can't decode byte 0xff in position 5: invalid start byte"},
      {"ab\xc3", "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data"},
      {"ab\xe2\x82", "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},  // a surrogate
      {"a\x01", "unacceptable character #x0001: special characters are not allowed, position 1"},
      {"a\x7f", "unacceptable character #x007f: special characters are not allowed, position 1"},
      {"\xc2\x9b", "unacceptable character #x009b: special characters are not allowed, position 0"},
      {"\xef\xbf\xbe", "unacceptable character #xfffe: special characters are not allowed, position 0"},
  };
  for (const auto& [text, error] : bad) {
    // A different exception type is not caught here and fails the test.
    try {
      check_text(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

TEST(YamlData, OnlyWhatASafeReaderBuildsIsPlainData) {
  // Covers the non-specific "!", standard tags on matching shapes, a tagged key, recursive
  // anchors, and one anchor aliased three times.
  const char* accepted[] = {
      "cli: debug\n",
      "cli: 'quoted'\nagent: ! plain\n",
      "a: !!str 1\nb: !!int 0x1F\nc: !!float 1e3\nd: !!bool Off\ne: !!null x\nf: !!binary aGk=\n",
      "a: !!timestamp 2024-01-02\nb: !!map {x: 1}\nc: !!seq [1]\nd: !!set {x}\ne: !!omap [{a: 1}]\n",
      "!!str k: v\n",
      "x: &a [*a]\ny: &b {k: *b}\n",  // recursive values are plain data too
      "a: &a [1, 2]\nb: [*a, *a, *a]\n",
  };
  for (const char* text : accepted) EXPECT_NO_THROW(check_plain_data(YAML::Load(text))) << text;

  // Includes refusals nested in a sequence, on a key, and beside a recursive alias, so the walk is
  // shown to reach all of them.
  const std::pair<const char*, const char*> refused[] = {
      {"cli: !custom debug\n", "could not determine a constructor for the tag '!custom'"},
      {"cli: !!int debug\n", "invalid value for the tag 'tag:yaml.org,2002:int': 'debug'"},
      {"cli: !!float debug\n", "invalid value for the tag 'tag:yaml.org,2002:float': 'debug'"},
      {"cli: !!bool maybe\n", "invalid value for the tag 'tag:yaml.org,2002:bool': 'maybe'"},
      {"cli: !!binary a\n", "invalid value for the tag 'tag:yaml.org,2002:binary': 'a'"},
      {"cli: !!timestamp soon\n", "invalid value for the tag 'tag:yaml.org,2002:timestamp': 'soon'"},
      {"cli: !!python/object:os.system x\n", "could not determine a constructor for the tag "
                                               "'tag:yaml.org,2002:python/object:os.system'"},
      {"cli: !!seq x\n", "expected a sequence node for the tag 'tag:yaml.org,2002:seq', but found scalar"},
      {"cli: !!str [x]\n", "expected a scalar node for the tag 'tag:yaml.org,2002:str', but found sequence"},
      {"cli: =\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:value'"},
      {"a: [1, {b: !x 2}]\n", "could not determine a constructor for the tag '!x'"},
      {"!x k: v\n", "could not determine a constructor for the tag '!x'"},
      {"x: &a [*a, !y 1]\n", "could not determine a constructor for the tag '!y'"},
  };
  for (const auto& [text, message] : refused) {
    try {
      check_plain_data(YAML::Load(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const YAML::RepresentationException& e) {
      // Searched as a substring, because what() begins with the place of the node.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      // rfind at position 0 checks the prefix, so every refusal carries its line.
      EXPECT_EQ(std::string(e.what()).rfind("yaml-cpp: error at line ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace zelvo::logging::yaml_data
