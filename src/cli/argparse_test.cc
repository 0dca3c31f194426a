// The parser's general behaviour on a small parser of its own; the
// desk_review parsers themselves are checked in desk_review_test.cc.
// Expected texts are Python 3.11 argparse's output for the same definitions.
#include "cli/argparse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"

namespace zelvo::cli::argparse {
namespace {

struct Captured {
  std::string out;
  std::string err;
};

// tool [-h] [--platform PLATFORM] [--path PATH] [-1] [--n N]
std::unique_ptr<ArgumentParser> tool_parser(Captured& c) {
  Sinks sinks{[&c](std::string_view s) { c.out += s; }, [&c](std::string_view s) { c.err += s; }};
  auto p = std::make_unique<ArgumentParser>("tool", "", sinks);
  ArgumentSpec platform;
  platform.names = {"--platform"};
  p->add_argument(platform);
  ArgumentSpec path;
  path.names = {"--path"};
  p->add_argument(path);
  ArgumentSpec one;
  one.names = {"-1"};
  one.dest = "one";
  one.store_true = true;
  p->add_argument(one);
  ArgumentSpec n;
  n.names = {"--n"};
  n.type = ValueType::kInt;
  p->add_argument(n);
  return p;
}

constexpr const char* kToolUsage = "usage: tool [-h] [--platform PLATFORM] [--path PATH] [-1] [--n N]\n";

struct Outcome {
  int code = -1;  // -1: parsed without an exit request
  Namespace ns;
  Captured io;
};

Outcome parse_tool(const std::vector<std::string>& args) {
  testing::ScopedEnv columns("COLUMNS", "80");
  Outcome o;
  auto p = tool_parser(o.io);
  try {
    o.ns = p->parse_args(args);
  } catch (const base::ExitRequest& r) {
    o.code = std::get<int>(r.code);
  }
  return o;
}

TEST(ArgParse, PrefixesAndNegativeNumberOptions) {
  // A prefix that fits two options is ambiguous; one that fits one is taken.
  Outcome o = parse_tool({"--p", "x"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.io.err, std::string(kToolUsage) + "tool: error: ambiguous option: --p could match --platform, --path\n");

  o = parse_tool({"--pa=x", "--plat", "b"});
  ASSERT_EQ(o.code, -1) << o.io.err;
  EXPECT_EQ(std::get<std::string>(o.ns.get("path")), "x");
  EXPECT_EQ(std::get<std::string>(o.ns.get("platform")), "b");

  // With an option that looks like a negative number, "-5" is an option
  // string, not a value.
  o = parse_tool({"--n", "-5"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.io.err, std::string(kToolUsage) + "tool: error: argument --n: expected one argument\n");
  o = parse_tool({"-5"});
  EXPECT_EQ(o.io.err, std::string(kToolUsage) + "tool: error: unrecognized arguments: -5\n");
  o = parse_tool({"--n=-5", "-1"});
  ASSERT_EQ(o.code, -1) << o.io.err;
  EXPECT_EQ(std::get<std::int64_t>(o.ns.get("n")), -5);
  EXPECT_TRUE(std::get<bool>(o.ns.get("one")));
}

TEST(ArgParse, HelpListsOptionsWithoutHelpTexts) {
  Outcome o = parse_tool({"-h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.io.err, "");
  EXPECT_EQ(o.io.out, std::string(kToolUsage) +
                          "\n"
                          "options:\n"
                          "  -h, --help           show this help message and exit\n"
                          "  --platform PLATFORM\n"
                          "  --path PATH\n"
                          "  -1\n"
                          "  --n N\n");
}

TEST(ArgParse, ParseIntFollowsPythonInt) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {" 12\n", 12},
      {"0012", 12},
      {"1_000", 1000},
      {"\xd9\xa3\xd9\xa4", 34},  // Arabic-Indic digits
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // beyond 64 bits
      {"", std::nullopt},
      {"-", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"3.5", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.value) << c.text;
}

TEST(ArgParse, WrapTextFollowsTextwrap) {
  // textwrap splits after a hyphen between letters, breaks words longer than
  // the line (after a hyphen when one fits), and keeps "--" runs whole.
  EXPECT_EQ(wrap_text("checked for intent-drift (ZELVO-498)", 22),
            (std::vector<std::string>{"checked for intent-", "drift (ZELVO-498)"}));
  EXPECT_EQ(wrap_text("PRDescription.parse; when", 11),
            (std::vector<std::string>{"PRDescripti", "on.parse;", "when"}));
  EXPECT_EQ(wrap_text("a well-known-word-chain", 12),
            (std::vector<std::string>{"a well-", "known-word-", "chain"}));
  EXPECT_EQ(wrap_text("Phase-3b forks", 7), (std::vector<std::string>{"Phase-", "3b", "forks"}));
  EXPECT_EQ(wrap_text("foo--bar baz", 5), (std::vector<std::string>{"foo--", "bar", "baz"}));
  EXPECT_EQ(wrap_text("  lead  and trail  ", 80), (std::vector<std::string>{"  lead  and trail"}));
}

}  // namespace
}  // namespace zelvo::cli::argparse
