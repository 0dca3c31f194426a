// The parser's general behaviour on a small parser of its own; the
// desk_review parsers themselves are checked in desk_review_test.cc.
// Expected texts are Python 3.11 argparse's output for the same definitions.
#include "cli/argparse.h"

#include <gtest/gtest.h>

#include <regex>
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
  // Arguments echoed back stay on the error's line.
  o = parse_tool({"x\n[zelvo] prepare  done", "y\u2028z"});
  EXPECT_EQ(o.io.err,
            std::string(kToolUsage) + "tool: error: unrecognized arguments: x\\n[zelvo] prepare  done y\\u2028z\n");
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

// argparse's own patterns over the string kinds, as regular expressions:
// the reference the matcher must agree with.
std::string regex_of(const Action& a) {
  std::string p;
  switch (a.nargs) {
    case Nargs::kOne: p = "(-*A-*)"; break;
    case Nargs::kOptional: p = "(-*A?-*)"; break;
    case Nargs::kOneOrMore: p = "(-*A[A-]*)"; break;
    case Nargs::kZero: p = "(-*-*)"; break;
    case Nargs::kParser: p = "(-*A[-AO]*)"; break;
  }
  if (a.option_strings.empty()) return p;
  p = std::regex_replace(p, std::regex(R"(-\*)"), "");
  return std::regex_replace(p, std::regex("-"), "");
}

std::optional<std::vector<int>> regex_lengths(const std::regex& re, std::size_t groups, const std::string& kinds) {
  std::smatch m;
  if (!std::regex_search(kinds, m, re, std::regex_constants::match_continuous)) return std::nullopt;
  std::vector<int> out;
  for (std::size_t g = 1; g <= groups; ++g) out.push_back(static_cast<int>(m.length(static_cast<int>(g))));
  return out;
}

TEST(ArgParse, ArgumentPatternsMatchAsArgparsesRegularExpressions) {
  // Every kind string up to six long, against every argument alone (as a
  // positional and as an option) and every pair and triple of positionals.
  std::vector<std::string> kinds = {""};
  for (std::size_t at = 0; kinds[at].size() < 6; ++at) {
    for (char c : std::string("AO-")) kinds.push_back(kinds[at] + c);
  }
  std::vector<std::unique_ptr<Action>> positional, option;
  for (Nargs n : {Nargs::kOne, Nargs::kOptional, Nargs::kOneOrMore, Nargs::kZero, Nargs::kParser}) {
    positional.push_back(std::make_unique<Action>());
    positional.back()->nargs = n;
    option.push_back(std::make_unique<Action>());
    option.back()->nargs = n;
    option.back()->option_strings = {"--x"};
  }
  std::vector<std::vector<const Action*>> combos;
  for (const auto* set : {&positional, &option}) {
    for (const auto& a : *set) combos.push_back({a.get()});
  }
  for (const auto& a : positional) {
    for (const auto& b : positional) {
      combos.push_back({a.get(), b.get()});
      for (const auto& c : positional) combos.push_back({a.get(), b.get(), c.get()});
    }
  }
  int compared = 0;
  for (const auto& combo : combos) {
    std::string pattern;
    for (const Action* a : combo) pattern += regex_of(*a);
    const std::regex re(pattern);
    for (const auto& k : kinds) {
      ASSERT_EQ(detail::match_all(combo, combo.size(), k), regex_lengths(re, combo.size(), k)) << pattern << " on " << k;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 160 * 1093);
}

TEST(ArgParse, LongCommandLinesMatchWithoutRecursion) {
  // A subcommand followed by tens of thousands of strings, and greedy
  // arguments that must give back what the last one needs.
  Action parser_slot;
  parser_slot.nargs = Nargs::kParser;
  const std::string many = "AO" + std::string(60000, 'A');
  EXPECT_EQ(detail::match_all({&parser_slot}, 1, many), (std::vector<int>{60002}));

  Action plus, one;
  plus.nargs = Nargs::kOneOrMore;
  const std::string args(30000, 'A');
  EXPECT_EQ(detail::match_all({&plus, &plus, &one}, 3, args), (std::vector<int>{29998, 1, 1}));
  EXPECT_EQ(detail::match_all({&plus, &one}, 2, args + "O"), (std::vector<int>{29999, 1}));
  EXPECT_EQ(detail::match_all({&plus, &plus, &one}, 3, "AA"), std::nullopt);
}

}  // namespace
}  // namespace zelvo::cli::argparse
