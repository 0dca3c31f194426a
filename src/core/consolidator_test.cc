/*
 * Tests consolidation at unit scale. It covers grouping by file, category, line distance and
 * agent, and Nova synthesis with fixed or throwing clients, checking merged fields, pass-through
 * text, snippets and the warnings on the nova channel. It also covers the two chain stages, their
 * canonical order and the orphan-line guard against real files. The Nova tests build a strategy
 * over kDiffMap and read warnings back through a log capture. Groups are often built by hand, so a
 * test controls exactly which members a Nova item can name.
 */
#include "core/consolidator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "base/testing.h"
#include "core/ai_client_testing.h"
#include "logging/test_support.h"
#include "core/orphan_line_guard.h"
#include "core/pipeline.h"

namespace zelvo_core::comments::consolidator {
namespace {

using core::ai_client::testing::FixedClient;
using models::AgentFinding;
using models::ConsolidatedFinding;
using zelvo::base::Value;

// An empty issue becomes "<agent> issue at <line>" and the suggestion is always "<agent> fix", so
// pass-through texts can be predicted from agent and line alone.
AgentFinding af(const std::string& agent, const std::string& file, std::int64_t line,
                const std::string& severity = "medium", double confidence = 0.8, const std::string& issue = "",
                const std::string& category = "code-quality") {
  AgentFinding f;
  f.agent_name = agent;
  f.file_path = file;
  f.line_number = line;
  f.severity = severity;
  f.category = category;
  f.issue = issue.empty() ? agent + " issue at " + std::to_string(line) : issue;
  f.suggestion = agent + " fix";
  f.confidence = confidence;
  return f;
}

// A code-quality finding of `agent`, or one of `category`.
AgentFinding at(const std::string& agent, const std::string& file, std::int64_t line,
                const std::string& category = "code-quality") {
  return af(agent, file, line, "medium", 0.8, "", category);
}

// "file:line[agent,agent]" per group, to compare groupings in one line.
std::vector<std::string> shape(const std::vector<FindingGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string s = g.file_path + ":" + std::to_string(g.line_number) + "[";
    for (std::size_t i = 0; i < g.findings.size(); ++i)
      s += (i ? "," : "") + g.findings[i].agent_name;
    out.push_back(s + "]");
  }
  return out;
}

TEST(Grouping, OnlyOneConcernPerGroupWithinTheProximityAndCountLimits) {
  struct Case {
    const char* why;
    std::vector<AgentFinding> in;
    std::vector<std::string> groups;
  };
  // Traced cases: in "within three lines" the sort puts zara (12) before kai (13), and 13 - 10 = 3
  // still joins. In "not a chain" 5 - 1 = 4 misses, though 5 is two lines from kai's 3. In the
  // one-agent case kai's second finding opens a:11, and leo at 12 joins that latest group, not
  // a:10.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"within three lines of the first", {at("leo", "a", 10), at("kai", "a", 13), at("zara", "a", 12)},
       {"a:10[leo,zara,kai]"}},
      {"four lines apart", {at("leo", "a", 10), at("kai", "a", 14)}, {"a:10[leo]", "a:14[kai]"}},
      {"distance from the first line, not a chain", {at("leo", "a", 1), at("kai", "a", 3), at("zara", "a", 5)},
       {"a:1[leo,kai]", "a:5[zara]"}},
      {"count cap of four", {at("a1", "f", 7), at("a2", "f", 7), at("a3", "f", 7), at("a4", "f", 7), at("a5", "f", 7)},
       {"f:7[a1,a2,a3,a4]", "f:7[a5]"}},
      {"files apart, ordered by path; ties keep input order",
       {at("maya", "z.py", 5), at("leo", "b.py", 5), at("kai", "z.py", 5), at("zara", "b.py", 6)},
       {"b.py:5[leo,zara]", "z.py:5[maya,kai]"}},
      {"different concerns on nearby lines stay apart",
       {at("zara", "a", 10, "security"), at("maya", "a", 11), at("kai", "a", 12, "performance")},
       {"a:10[zara]", "a:11[maya]", "a:12[kai]"}},
      {"interleaved concerns each join their own group",
       {at("zara", "a", 10, "security"), at("maya", "a", 11), at("leo", "a", 12, "security"), at("kai", "a", 12)},
       {"a:10[zara,leo]", "a:11[maya,kai]"}},
      {"one agent's findings are distinct problems",
       {at("kai", "a", 10), at("kai", "a", 11), at("leo", "a", 12)}, {"a:10[kai]", "a:11[kai,leo]"}},
  };
  // One strategy serves every case: group() keeps its per-file category map local to each call.
  ProximityAndCountGroupingStrategy strategy;
  for (const auto& c : cases) EXPECT_EQ(shape(strategy.group(c.in)), c.groups) << c.why;

  // Two same-category findings a line apart form a proximity group; the lone finding on b sorts
  // after it and is a singleton.
  auto groups = strategy.group({at("leo", "a", 1), at("kai", "a", 2), at("zara", "b", 9)});
  EXPECT_EQ(groups[0].group_type, "proximity");
  EXPECT_EQ(groups[1].group_type, "singleton");
}

// Every request fails, to show that synthesise passes the client's own error on instead of passing
// the group through.
class ThrowingClient : public core::ai_client::AIClient {
 public:
  core::ai_client::CompletionResult complete(const core::ai_client::CompletionRequest&) override {
    throw zelvo::base::RuntimeError("stub");
  }
};

const Value kDiffMap = {{"a.py", "diff --git a/a.py b/a.py\n--- a/a.py\n+++ b/a.py\n@@ -9,2 +9,3 @@\n x = 1\n+y = eval(s)\n z = 2\n"}};

// The nova channel's messages among the captured lines.
std::vector<std::string> nova_messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // Keeps only the text after the warning's parenthesised prefix, so expectations compare just
    // the message the strategy wrote.
    const std::size_t at = l.find("[nova] WARNING (");
    if (at != std::string::npos) out.push_back(l.substr(l.find(") ", at) + 2));
  }
  return out;
}

TEST(NovaSynthesis, EmptyListPassesEachGroupThrough) {
  auto client = std::make_shared<FixedClient>("[]");
  NovaSingleShotStrategy nova(client, kDiffMap);
  ProximityAndCountGroupingStrategy grouping;
  // Kai's issue differs from maya's only by a trailing space and its suggestion copies maya's, so
  // both count as already said after stripping. Its code replacement differs from the
  // representative's absent one, so it is named as not carried over.
  AgentFinding kai = af("kai", "a.py", 11, "low", 0.5, "Same thing. ", "security");
  kai.suggestion = "maya fix";
  kai.code_replacement = std::vector<std::string>{"y = 1"};
  auto groups = grouping.group({af("maya", "a.py", 10, "low", 0.9, "Same thing.", "security"),
                                af("zara", "a.py", 10, "high", 0.7, "Code injection.", "security"), kai,
                                af("leo", "b.py", 3)});
  ASSERT_EQ(groups.size(), 2u);

  ConsolidatedFinding f = nova.synthesise(groups[0]);
  // The most severe member gives the fields; every other member keeps its
  // issue and suggestion under its name and line, a repeated text only
  // naming its reviewer, and a replacement that cannot come along says so.
  EXPECT_EQ(f.severity, "high");
  EXPECT_EQ(f.line_number, 10);
  EXPECT_EQ(f.issue,
            "Code injection.\n\nAlso raised by maya (security, line 10): Same thing.\n\n"
            "Also raised by kai (security, line 11), in the same words.");
  EXPECT_EQ(f.suggestion,
            "zara fix\n\nAlso suggested by maya (line 10): maya fix\n\n"
            "Also suggested by kai (line 11), in the same words. kai's code replacement for line 11 is not "
            "carried over: a finding carries one replacement.");
  EXPECT_FALSE(f.code_replacement);
  EXPECT_EQ(f.category, "security");
  // Attribution lists each distinct agent and category pair in member order: maya, zara, kai.
  ASSERT_EQ(f.attribution.size(), 3u);
  EXPECT_EQ(f.attribution[0], (models::Attribution{"maya", "security"}));
  EXPECT_EQ(f.attribution[1], (models::Attribution{"zara", "security"}));
  EXPECT_EQ(f.snippet, "y = eval(s)");
  EXPECT_EQ(f.group_type, "proximity");

  // The b.py finding has no diff section, so its snippet is empty.
  ConsolidatedFinding g = nova.synthesise(groups[1]);
  EXPECT_EQ(g.file_path, "b.py");
  EXPECT_EQ(g.snippet, "");
  EXPECT_EQ(g.group_type, "singleton");
  // One request, parsed once, whatever the number of groups.
  EXPECT_EQ(client->calls, 1);
  EXPECT_EQ(client->last_system, std::string(NOVA_SYSTEM_PROMPT));
}

TEST(NovaSynthesis, AnUnusableReplyWarnsOnceAndPassesEveryGroupThrough) {
  const FindingGroup g{"a.py", 10, {af("leo", "a.py", 10), af("kai", "a.py", 11)}, "proximity"};
  // With "[]" every group passes through, giving the result that each unusable reply below must
  // match.
  NovaSingleShotStrategy reference(std::make_shared<FixedClient>("[]"), kDiffMap);
  const ConsolidatedFinding passed_through = reference.synthesise(g);

  struct Case {
    std::string reply;
    std::string why;
  };
  // The reasons are prefixes, since the JSON parser's own error text follows "not valid JSON: ". A
  // whitespace-only reply is expected to read as empty, and the fenced object shows the fence is
  // removed before the type check.
  const std::vector<Case> cases = {
      {"", "the reply is empty"},
      {"   \n", "the reply is empty"},
      {"Nothing overlaps.", "the reply is not valid JSON: "},
      {"[]]", "the reply is not valid JSON: "},
      {"{\"findings\": 3}", "the reply must be a JSON list of findings, not a number"},
      {"{}", "the reply must be a JSON list of findings, not an object"},
      {"\"[]\"", "the reply must be a JSON list of findings, not a text"},
      {"```json\n{\"a\": 1}\n```", "the reply must be a JSON list of findings, not an object"},
  };
  for (const Case& c : cases) {
    zelvo::logging::testing::HookCapture capture;
    auto client = std::make_shared<FixedClient>(c.reply);
    NovaSingleShotStrategy nova(client, kDiffMap);
    // Two syntheses and a report still give one request and one warning: the failed parse is
    // cached too and leaves no items to report.
    EXPECT_EQ(nova.synthesise(g), passed_through) << c.reply;
    EXPECT_EQ(nova.synthesise(g), passed_through) << c.reply;
    nova.report_unclaimed();
    EXPECT_EQ(client->calls, 1) << c.reply;
    const std::vector<std::string> warnings = nova_messages(capture.lines);
    ASSERT_EQ(warnings.size(), 1u) << c.reply;
    EXPECT_EQ(warnings[0].rfind("[zelvo] nova  reply not used: " + c.why, 0), 0u) << warnings[0];
    EXPECT_TRUE(zelvo::base::ends_with(warnings[0], " \u2014 every group passes through")) << warnings[0];
  }
  // Nothing is cached when the client throws, and its error type reaches the caller unchanged.
  NovaSingleShotStrategy throwing(std::make_shared<ThrowingClient>(), kDiffMap);
  EXPECT_THROW(throwing.synthesise({"a.py", 10, {af("leo", "a.py", 10)}, "singleton"}), zelvo::base::RuntimeError);
}

TEST(NovaSynthesis, AnItemRewritesOnlyTheGroupItNames) {
  const std::string reply =
      "```json\n"
      "[{\"file_path\": \"a.py\", \"line_number\": 10, \"severity\": \"high\", \"issue\": \"Merged.\","
      " \"suggestion\": \"Use ast.literal_eval.\", \"confidence\": 0.95, \"category\": \"security\","
      " \"code_replacement\": [\"y = ast.literal_eval(s)\"], \"replacement_line_count\": 1},"
      " {\"file_path\": \"a.py\", \"line_number\": 12, \"issue\": \"Not a member's line.\","
      " \"suggestion\": \"\", \"confidence\": 0.5, \"category\": \"code-quality\"},"
      " {\"not\": \"a finding\"}]\n"
      "```";
  zelvo::logging::testing::HookCapture capture;
  auto client = std::make_shared<FixedClient>(reply);
  NovaSingleShotStrategy nova(client, kDiffMap);
  const FindingGroup named{"a.py", 9,
                           {af("leo", "a.py", 9, "low", 0.8, "", "security"),
                            af("zara", "a.py", 10, "medium", 0.8, "", "security")},
                           "proximity"};
  // Same file and line, another concern: the security item does not name it.
  const FindingGroup other_concern{"a.py", 10, {af("maya", "a.py", 10), af("kai", "a.py", 11)}, "proximity"};
  const FindingGroup same_again{"a.py", 10, {af("kai", "a.py", 10, "low", 0.8, "", "security")}, "singleton"};

  // The item's line, severity and replacement replace the members', the snippet follows the item's
  // line, and both members are credited.
  ConsolidatedFinding f = nova.synthesise(named);
  EXPECT_EQ(f.issue, "Merged.");
  EXPECT_EQ(f.line_number, 10);
  EXPECT_EQ(f.severity, "high");
  EXPECT_EQ(*f.code_replacement, std::vector<std::string>{"y = ast.literal_eval(s)"});
  EXPECT_EQ(f.snippet, "y = eval(s)");
  EXPECT_EQ(f.attribution, (std::vector<models::Attribution>{{"leo", "security"}, {"zara", "security"}}));

  ConsolidatedFinding kept = nova.synthesise(other_concern);
  EXPECT_EQ(kept.issue, "maya issue at 10\n\nAlso raised by kai (code-quality, line 11): kai issue at 11");
  EXPECT_EQ(kept.suggestion, "maya fix\n\nAlso suggested by kai (line 11): kai fix");
  // The item is taken: a second group it would name passes through.
  EXPECT_EQ(nova.synthesise(same_again).issue, "kai issue at 10");

  nova.report_unclaimed();
  EXPECT_EQ(nova_messages(capture.lines),
            (std::vector<std::string>{
                "[zelvo] nova  item 2 rejected: file_path is missing \u2014 ignored",
                "[zelvo] nova  item 1 (a.py:12, code-quality) names no group of reviewer findings \u2014 ignored"}));
}

// A Nova item as a reviewer's finding item, on a.py in security.
std::string nova_item(std::int64_t line, const std::string& issue, const std::string& more = "") {
  // The parts are spliced in as raw JSON text, so issue and more must already be valid inside the
  // JSON.
  return R"({"file_path": "a.py", "line_number": )" + std::to_string(line) + R"(, "issue": ")" + issue +
         R"(", "suggestion": "", "confidence": 0.5, "category": "security")" + more + "}";
}

// Of the items that name one group (through any of its members), the first
// in the reply rewrites it; pass_through gives the group as "[]" would,
// without asking.
TEST(NovaSynthesis, TheFirstItemThatNamesAGroupRewritesIt) {
  const FindingGroup g{"a.py", 10,
                       {af("leo", "a.py", 10, "low", 0.8, "", "security"),
                        af("zara", "a.py", 11, "low", 0.8, "", "security")},
                       "proximity"};
  auto client = std::make_shared<FixedClient>("[" + nova_item(11, "B") + ", " + nova_item(10, "A") + "]");
  NovaSingleShotStrategy nova(client, kDiffMap);
  NovaSingleShotStrategy reference(std::make_shared<FixedClient>("[]"), kDiffMap);
  // pass_through never asks the client, so calls stays 0 until the first synthesise.
  EXPECT_EQ(nova.pass_through(g), reference.synthesise(g));
  EXPECT_EQ(client->calls, 0);
  // First call: leo's lookup finds item 1 and zara's finds item 0, and 0 wins, giving B. The
  // second call has only item 1 left, giving A. The third finds none and passes through.
  EXPECT_EQ(nova.synthesise(g).issue, "B");
  EXPECT_EQ(nova.synthesise(g).issue, "A");
  EXPECT_EQ(nova.synthesise(g), reference.synthesise(g));
  // An empty group is refused with ValueError before any reply is needed.
  EXPECT_THROW(nova.pass_through({"a.py", 1, {}, "singleton"}), zelvo::base::ValueError);
}

// Nova's reply is read with a reviewer reply's bounds: its rejected items
// are named five times, then counted; an item beyond the value or the
// nesting bound is one of them; a reply beyond either outside its list is
// not used.
TEST(NovaSynthesis, ItsRejectedItemsAreNamedFiveTimesThenCounted) {
  const FindingGroup g{"a.py", 10, {af("leo", "a.py", 10, "low", 0.8, "", "security")}, "singleton"};
  std::string lines;
  // 1100 strings exceed the 1000-value bound the strategy is given below once they sit in one
  // item.
  for (int i = 0; i < 1100; ++i) lines += (i ? ", \"" : "\"") + std::to_string(i) + "\"";
  // 600 nested lists exceed the 512-level nesting bound that the rejection messages name.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  std::string reply = "[" + nova_item(10, "Merged.") + ", " +
                      nova_item(10, "Too long.", R"(, "code_replacement": [)" + lines + "]") + ", " +
                      nova_item(10, "Too deep.", R"(, "code_replacement": )" + deep);
  // The eight empty objects lack file_path. With the two bound rejections that makes ten: five are
  // named (items 1 to 5) and five counted.
  for (int i = 0; i < 8; ++i) reply += ", {}";
  reply += "]";
  {
    zelvo::logging::testing::HookCapture capture;
    NovaSingleShotStrategy nova(std::make_shared<FixedClient>(reply), kDiffMap, 1000);
    EXPECT_EQ(nova.synthesise(g).issue, "Merged.");
    // Item 0 was claimed, so report_unclaimed adds nothing to the rejection warnings.
    nova.report_unclaimed();
    EXPECT_EQ(nova_messages(capture.lines),
              (std::vector<std::string>{
                  "[zelvo] nova  item 1 rejected: the finding holds more than 1000 JSON values \u2014 ignored",
                  "[zelvo] nova  item 2 rejected: the finding nests deeper than 512 levels \u2014 ignored",
                  "[zelvo] nova  item 3 rejected: file_path is missing \u2014 ignored",
                  "[zelvo] nova  item 4 rejected: file_path is missing \u2014 ignored",
                  "[zelvo] nova  item 5 rejected: file_path is missing \u2014 ignored",
                  "[zelvo] nova  5 more item(s) rejected \u2014 ignored",
              }));
  }
  const struct {
    std::string padding;
    std::string why;
  } beyond[] = {
      {"[" + lines + "]", "the reply holds more than 1000 JSON values outside its findings list"},
      {deep, "the reply nests deeper than 512 levels outside its findings list"},
  };
  for (const auto& b : beyond) {
    zelvo::logging::testing::HookCapture capture;
    // The same oversized padding outside the findings list makes the whole reply unusable. The
    // group then passes through with leo's default issue despite the valid item.
    NovaSingleShotStrategy padded(std::make_shared<FixedClient>(R"({"findings": [)" + nova_item(10, "Merged.") +
                                                                R"(], "padding": )" + b.padding + "}"),
                                  kDiffMap, 1000);
    EXPECT_EQ(padded.synthesise(g).issue, "leo issue at 10");
    EXPECT_EQ(nova_messages(capture.lines),
              std::vector<std::string>{"[zelvo] nova  reply not used: " + b.why + " \u2014 every group passes through"});
  }
}

// Items that name no group are named five times, then counted, so that a
// reply of many costs a few lines.
TEST(NovaSynthesis, ItsItemsThatNameNoGroupAreNamedFiveTimesThenCounted) {
  std::string reply = "[" + nova_item(10, "Merged.");
  for (int line = 20; line < 28; ++line) reply += ", " + nova_item(line, "Elsewhere.");
  reply += "]";
  zelvo::logging::testing::HookCapture capture;
  NovaSingleShotStrategy nova(std::make_shared<FixedClient>(reply), kDiffMap);
  EXPECT_EQ(nova.synthesise({"a.py", 10, {af("leo", "a.py", 10, "low", 0.8, "", "security")}, "singleton"}).issue,
            "Merged.");
  nova.report_unclaimed();
  std::vector<std::string> expected;
  for (int i = 1; i <= 5; ++i) {
    expected.push_back("[zelvo] nova  item " + std::to_string(i) + " (a.py:" + std::to_string(19 + i) +
                       ", security) names no group of reviewer findings \u2014 ignored");
  }
  expected.push_back("[zelvo] nova  3 more item(s) name no group of reviewer findings \u2014 ignored");
  EXPECT_EQ(nova_messages(capture.lines), expected);
}

TEST(NovaSynthesis, AnItemWithoutSeverityTakesTheGroups) {
  auto client = std::make_shared<FixedClient>(
      R"([{"file_path": "b.py", "line_number": 4, "issue": "Merged.", "suggestion": "", "confidence": 0.5,)"
      R"( "category": "code-quality"}])");
  NovaSingleShotStrategy nova(client, kDiffMap);
  const FindingGroup g{"b.py", 3, {af("leo", "b.py", 3, "low"), af("kai", "b.py", 4, "high")}, "proximity"};
  const ConsolidatedFinding f = nova.synthesise(g);
  EXPECT_EQ(f.issue, "Merged.");
  EXPECT_EQ(f.severity, "high");
  EXPECT_EQ(f.line_number, 4);
}

TEST(Stages, NoOpDropperAndUnanchoredExtractor) {
  ConsolidatedFinding f;
  f.file_path = "a.py";
  f.line_number = 3;
  f.issue = "x";
  // The replacement differs from the snippet only by trailing spaces, which are stripped on both
  // sides before comparing.
  f.snippet = "    return a";
  f.code_replacement = std::vector<std::string>{"    return a  "};

  NoOpSuggestionDropper dropper;
  auto kept = dropper.process(f);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->code_replacement) << "a replacement equal to the line is a no-op";
  // A replacement that changes the line's text is kept.
  f.code_replacement = std::vector<std::string>{"    return b"};
  EXPECT_TRUE(dropper.process(f)->code_replacement);
  ConsolidatedFinding blank = f;
  // A whitespace-only issue removes the finding from the list entirely.
  blank.issue = " ";
  EXPECT_FALSE(dropper.process(blank));

  auto sink = std::make_shared<std::vector<ConsolidatedFinding>>();
  UnanchoredFindingExtractor extractor(sink);
  EXPECT_TRUE(extractor.process(f));
  ConsolidatedFinding loose = f;
  loose.line_number = 0;
  EXPECT_FALSE(extractor.process(loose));
  ASSERT_EQ(sink->size(), 1u);
  EXPECT_EQ(sink->front(), loose);
}

// A stage that changes nothing, placed in the chain so its position can be checked by pointer
// identity.
class Marker : public PostProcessor {
 public:
  std::optional<ConsolidatedFinding> process(const ConsolidatedFinding& f) override { return f; }
  std::string type_name() const override { return "Marker"; }
};

TEST(Chain, CanonicalOrder) {
  auto marker = std::make_shared<Marker>();
  // The guard is built on the path /nonexistent with an empty diff map; only its place in the
  // chain is checked here.
  auto guard = std::make_shared<orphan_line_guard::OrphanLineGuardPostProcessor>("/nonexistent", Value::object());
  auto chain = core::pipeline::build_consolidation_postprocessors(marker, guard, nullptr);
  // The caller's two stages sit between the dropper, which runs first, and the extractor, which
  // runs last.
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0]->type_name(), "NoOpSuggestionDropper");
  EXPECT_EQ(chain[1], marker);
  EXPECT_EQ(chain[2], guard);
  EXPECT_EQ(chain[3]->type_name(), "UnanchoredFindingExtractor");
  EXPECT_TRUE(dynamic_cast<UnanchoredFindingExtractor*>(chain[3].get()));
}

TEST(OrphanLineGuard, DropsLinesBeyondTheFileAndOverlongReplacements) {
  zelvo::testing::TempDir root("repo");
  zelvo::testing::write_file(root / "a.py", "1\n2\n3\n4\n5\n");
  zelvo::testing::TempDir outside("outside");
  zelvo::testing::write_file(outside / "big.py", "only\n");
  // link.py resolves to a file outside the root, to check that findings on such a path are left
  // alone.
  std::filesystem::create_symlink(outside / "big.py", root / "link.py");
  // deleted.py is in the diff map but has no file on disk.
  Value diff_map = {{"a.py", "..."}, {"link.py", "..."}, {"deleted.py", "..."}};
  orphan_line_guard::OrphanLineGuardPostProcessor guard(root.path(), diff_map);

  auto at = [](const std::string& file, std::int64_t line, std::int64_t count, bool code) {
    ConsolidatedFinding f;
    f.file_path = file;
    f.line_number = line;
    f.replacement_line_count = count;
    if (code) f.code_replacement = std::vector<std::string>{"x"};
    return f;
  };
  EXPECT_FALSE(guard.process(at("a.py", 6, 1, false)));
  EXPECT_EQ(guard.process(at("a.py", 5, 1, true)), at("a.py", 5, 1, true));
  auto trimmed = guard.process(at("a.py", 5, 2, true));
  ASSERT_TRUE(trimmed);
  EXPECT_FALSE(trimmed->code_replacement);
  EXPECT_EQ(trimmed->replacement_line_count, 1);
  // Not in the diff, unreadable, or resolving outside the root: unchanged.
  EXPECT_TRUE(guard.process(at("other.py", 50, 1, false)));
  EXPECT_TRUE(guard.process(at("deleted.py", 50, 1, false)));
  EXPECT_TRUE(guard.process(at("link.py", 50, 1, false)));
  // A count of any size is compared with the lines left, never added.
  EXPECT_EQ(guard.process(at("a.py", 4, 2, true)), at("a.py", 4, 2, true));
  auto huge = guard.process(at("a.py", 2, std::numeric_limits<std::int64_t>::max(), true));
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->code_replacement);
  // Lines end at LF alone, as git counts them: a lone CR is text.
  zelvo::testing::write_file(root / "cr.py", "1\r2\r3\n4\n");
  Value cr_map = Value::object();
  cr_map["cr.py"] = "...";
  orphan_line_guard::OrphanLineGuardPostProcessor cr_guard(root.path(), cr_map);
  EXPECT_TRUE(cr_guard.process(at("cr.py", 2, 1, false)));
  EXPECT_FALSE(cr_guard.process(at("cr.py", 3, 1, false)));
}

}  // namespace
}  // namespace zelvo_core::comments::consolidator
