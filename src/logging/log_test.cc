// Channels and the channel log line: call sites, formatting, thresholds,
// exceptions. These tests share the process's engine and the five standard
// channels; they install their own hook and put levels back afterwards.
#include "logging/log.h"

#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "logging/channel_setup.h"
#include "logging/diag.h"
#include "logging/test_support.h"

namespace zelvo::logging {
namespace {

// Counts how often a log argument is turned into a value, to show that a
// dropped line converts nothing.
struct Counted {
  int* conversions;
};
void to_json(base::Value& v, const Counted& c) {
  ++*c.conversions;
  v = "counted";
}

class ChannelLines : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::claim_fresh_process();  // this process's engine is no longer fresh
    // Whatever an earlier test in this process left behind: every channel at INFO.
    for (const auto& ch : channels().channels_in_order()) ch->set_level(INFO);
    ZelvoLogger::shared().setup([this](const std::string& line) { lines.push_back(line); });
  }
  void TearDown() override { ZelvoLogger::shared().setup(nullptr); }

  // The message part of the only captured line.
  std::string only_message() {
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return "";
    const std::string& l = lines.front();
    return l.substr(l.find(") ") + 2);
  }

  std::vector<std::string> lines;
};

// --- call site -------------------------------------------------------------

TEST(BareFunctionName, SignaturesAsCompilersPrintThem) {
  struct Case {
    const char* signature;
    const char* name;
  };
  const Case cases[] = {
      {"int main()", "main"},
      {"void a::b::f()", "f"},
      {"void zelvo::logging::log_comment_posted(const zelvo::logging::CommentPosted&)", "log_comment_posted"},
      {"a::b::X::X()", "X"},
      {"a::b::X::~X()", "~X"},
      {"void a::b::X::m() const", "m"},
      {"std::vector<std::pair<int, T> > a::b::X::tm(T) [with T = double]", "tm"},
      {"T a::b::tf(T) [with T = int]", "tf"},
      {"std::function<void(int)> a::make(int)", "make"},
      {"static void (* a::b::X::fp())(int)", "fp"},
      {"void {anonymous}::helper(int)", "helper"},
      {"void (anonymous namespace)::helper(int)", "helper"},
      {"bool a::b::X::operator()(int)", "operator()"},
      {"bool a::b::X::operator<(const a::b::X&) const", "operator<"},
      {"a::b::X& a::b::X::operator<<(int)", "operator<<"},
      {"a::b::X::operator bool() const", "operator bool"},
      {"a::b::f()::<lambda()>", "<lambda>"},
      {"a::b::f()::<lambda(auto:11)> [with auto:11 = int]", "<lambda>"},
      {"", "<unknown>"},
  };
  for (const Case& c : cases) EXPECT_EQ(bare_function_name(c.signature), c.name) << c.signature;
}

TEST(CallSite, RealLocationAndFallback) {
  const auto here = std::source_location::current();
  const CallSite site = call_site(here);
  EXPECT_EQ(site.file, "log_test.cc");
  EXPECT_EQ(site.function, "TestBody");
  EXPECT_EQ(site.line, here.line());

  const CallSite none = call_site(std::source_location{});
  EXPECT_EQ(none.file, "<unknown>");
  EXPECT_EQ(none.function, "<unknown>");
  EXPECT_EQ(none.line, 0u);
}

TEST_F(ChannelLines, ALineWithoutACallSiteNamesNone) {
  channels().cli().log(WARNING, "m", std::source_location{}, {});
  EXPECT_EQ(lines, std::vector<std::string>{"\U0001F4BB [cli] WARNING (<unknown>:<unknown>:0) m"});
}

// --- line shape ------------------------------------------------------------

unsigned write_hello(Channel& ch) {
  const unsigned line = __LINE__ + 1;
  ch.info("hello %s", "world");
  return line;
}

struct Poster {
  unsigned post(Channel& ch) {
    const unsigned line = __LINE__ + 1;
    ch.error("posted %d of %d", 3, 4);
    return line;
  }
};

TEST_F(ChannelLines, LineShapeNamesTheCallerOfTheLevelOperation) {
  const unsigned l1 = write_hello(channels().agent());
  const unsigned l2 = Poster{}.post(channels().pipeline());
  unsigned l3 = 0;
  [&] {
    l3 = __LINE__ + 1;
    channels().cli().warning("from a lambda");
  }();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\U0001F916 [agent] INFO (log_test.cc:write_hello:" + std::to_string(l1) + ") hello world");
  EXPECT_EQ(lines[1],
            "\U0001F527 [pipeline] ERROR (log_test.cc:post:" + std::to_string(l2) + ") posted 3 of 4");
  EXPECT_EQ(lines[2],
            "\U0001F4BB [cli] WARNING (log_test.cc:<lambda>:" + std::to_string(l3) + ") from a lambda");
}

// A message of several lines (a listing's block, a line break before a
// banner) gives one line per line of it, each with the whole head; the
// engine still receives it as one record.
TEST_F(ChannelLines, EveryLineOfAMessageCarriesTheHead) {
  const unsigned l = __LINE__ + 1;
  channels().cli().info("\n%s\n\n  %s", "=== banner", "indented");
  const std::string head = "\U0001F4BB [cli] INFO (log_test.cc:TestBody:" + std::to_string(l) + ") ";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], head + "\n" + head + "=== banner\n" + head + "\n" + head + "  indented");
}

TEST_F(ChannelLines, SitesTakingTurnsEachShowTheirOwnLine) {
  // The text of a call site is kept between lines; two sites of one
  // function, and one of another function, must never show each other's.
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    expected.push_back("(log_test.cc:TestBody:" + std::to_string(__LINE__ + 1) + ") one");
    channels().agent().info("one");
    expected.push_back("(log_test.cc:TestBody:" + std::to_string(__LINE__ + 1) + ") two");
    channels().agent().info("two");
    expected.push_back("(log_test.cc:write_hello:" + std::to_string(write_hello(channels().agent())) +
                       ") hello world");
  }
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
}

TEST_F(ChannelLines, FormatterTable) {
  using base::Value;
  struct Case {
    const char* tmpl;
    base::ValueList args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"100% done %s %d", {}, "100% done %s %d"},  // no arguments: unchanged
      {"%s and %s", {"a", "b"}, "a and b"},
      {"%s", {"a", "b"}, "%s ('a', 'b')"},      // too many
      {"%s %s", {"a"}, "%s %s ('a',)"},         // too few
      {"no conversion", {"x"}, "no conversion ('x',)"},
      {"%d files", {"x"}, "%d files ('x',)"},   // wrong kind
      {"%4d|%.2f", {7, 3.14159}, "   7|3.14"},
      {"cut %", {1}, "cut % (1,)"},             // incomplete conversion
      {"%s|%s|%s", {Value(nullptr), true, 1.5}, "None|True|1.5"},
      {"%s", {Value{{"path", "src/app.py"}, {"line", 12}}}, "{'path': 'src/app.py', 'line': 12}"},
      {"%s", {Value::array({"a", 2})}, "['a', 2]"},
  };
  for (const Case& c : cases) {
    lines.clear();
    channels().agent().log(INFO, Template(c.tmpl), c.args);
    EXPECT_EQ(only_message(), c.message) << c.tmpl;
  }
}

TEST_F(ChannelLines, BelowTheThresholdNothingIsConvertedOrWritten) {
  int conversions = 0;
  Channel& ch = channels().nova();
  ch.debug("dropped %s", Counted{&conversions});
  ch.verbose("dropped %s", Counted{&conversions});
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(conversions, 0);
  ch.info("kept %s", Counted{&conversions});  // exactly at the threshold
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(only_message(), "kept counted");

  lines.clear();
  ch.set_level(OFF);
  ch.error("e");
  try {
    throw std::runtime_error("x");
  } catch (const std::exception&) {
    ch.exception("ex");
  }
  ch.set_level(INFO);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ChannelLines, ExceptionAppendsTheTraceOfTheHandledError) {
  Channel& ch = channels().pipeline();
  unsigned line = 0;
  try {
    throw base::ValueError("bad value");
  } catch (const base::Error&) {
    line = __LINE__ + 1;
    ch.exception("failed");
  }
  // Every line of the message and the trace carries the head, the empty
  // one after the trace's line break too.
  const std::string head = "\U0001F527 [pipeline] ERROR (log_test.cc:TestBody:" + std::to_string(line) + ") ";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], head + "failed\n" + head + "ValueError: bad value\n" + head);

  lines.clear();
  unsigned line2 = 0;
  try {
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
    line2 = __LINE__ + 1;
    ch.exception("step %s failed", "two");
  }
  const std::string head2 = "\U0001F527 [pipeline] ERROR (log_test.cc:TestBody:" + std::to_string(line2) + ") ";
  EXPECT_EQ(only_message(), "step two failed\n" + head2 + "std::runtime_error: boom\n" + head2);

  // A template that does not fit: the composed text, trace included, falls back.
  lines.clear();
  unsigned line3 = 0;
  try {
    throw base::KeyError("k");
  } catch (const base::Error&) {
    line3 = __LINE__ + 1;
    ch.exception("no conversion", "x");
  }
  const std::string head3 = "\U0001F527 [pipeline] ERROR (log_test.cc:TestBody:" + std::to_string(line3) + ") ";
  EXPECT_EQ(only_message(), "no conversion\n" + head3 + "KeyError: 'k'\n" + head3 + " ('x',)");

  lines.clear();
  ch.exception("outside a handler");
  EXPECT_EQ(only_message(), "outside a handler");
}

TEST_F(ChannelLines, IsAnyVerboseCountsEveryRegisteredChannel) {
  Log& log = channels();
  EXPECT_FALSE(log.cli().is_any_verbose());
  for (int level : {VERBOSE, 0, -3}) {
    log.position().set_level(level);
    EXPECT_TRUE(log.cli().is_any_verbose()) << level;
  }
  log.position().set_level(INFO);
  EXPECT_FALSE(log.pipeline().is_any_verbose());

  // A channel outside the registry is not counted and, unbound, refreshes nothing.
  diag::get_logger("curl").set_level(diag::NOTSET);
  Channel lonely("lonely", "x", INFO);
  lonely.set_level(VERBOSE);
  EXPECT_EQ(lonely.level(), VERBOSE);
  EXPECT_FALSE(log.cli().is_any_verbose());
  EXPECT_EQ(diag::get_logger("curl").level(), diag::NOTSET);
  lonely.info("built and dropped");  // no engine: nothing to hand it to
  EXPECT_TRUE(lines.empty());
}

TEST_F(ChannelLines, HookChangesApplyToLaterLinesOnly) {
  channels().cli().info("first");
  std::vector<std::string> second;
  ZelvoLogger::shared().setup([&](const std::string& l) { second.push_back(l); });
  channels().cli().info("second");
  ZelvoLogger::shared().setup(nullptr);
  channels().cli().info("third");
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("second"), std::string::npos);
}

TEST(LevelWords, EnvironmentAndFileWords) {
  EXPECT_EQ(env_level_word("DEBUG"), DEBUG);
  EXPECT_EQ(env_level_word("Verbose"), VERBOSE);
  EXPECT_EQ(env_level_word("off"), OFF);
  EXPECT_EQ(env_level_word(" debug"), std::nullopt);
  EXPECT_EQ(env_level_word("critical"), std::nullopt);
  EXPECT_EQ(env_level_word("10"), std::nullopt);
  EXPECT_EQ(file_level_word("WARNING"), WARNING);
  EXPECT_EQ(file_level_word("off"), std::nullopt);
  EXPECT_EQ(file_level_word("error"), ERROR);
}

}  // namespace
}  // namespace zelvo::logging
