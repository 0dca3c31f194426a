// Reply consolidation on real jobs directories: every reply state, the
// default severities, the Nova and pass-through clients, failed syntheses,
// the hard failures, the reply classifier and the out-of-diff audit.
#include "skill/consolidation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <unordered_set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/value.h"
#include "core/availability.h"
#include "core/consolidator.h"
#include "skill/consolidate_testing.h"
#include "skill/desk_review.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;
using namespace zelvo::skill::testing;  // NOLINT

const std::string kAppPyDiff =
    "diff --git a/app.py b/app.py\n"
    "index 1111111..2222222 100644\n"
    "--- a/app.py\n"
    "+++ b/app.py\n"
    "@@ -1,3 +1,4 @@\n"
    " import os\n"
    "-x = 1\n"
    "+x = 2\n"
    "+y = 3\n"
    " print(x)\n";

// What one consolidation run leaves behind: the returned result, the captured standard output
// parsed into channel lines, and whatever reached standard error.
struct ConsolidationOutcome {
  Consolidation result;
  std::vector<std::string> lines;  // channel lines without call sites
  std::string err;
};

// Fixture giving each test its own temporary root with a jobs and an agents directory. leo is
// defined with default severity high and zara with low; kai, maya and the other names used below
// have no definition file.
class ConsolidationTest : public ::testing::Test {
 public:
  const std::string& jobs() const { return jobs_; }

  void SetUp() override {
    fs::create_directories(jobs_);
    fs::create_directories(agents_);
    write_agent("leo", "high");
    write_agent("zara", "low");
    // Only the diff map is written here. Each test writes its own manifest and replies, so a test
    // that needs no manifest can leave it out.
    write_diff_map(jobs_, {{"app.py", kAppPyDiff}});
  }

  // Writes a definition whose front matter, between two "---" lines, holds name and
  // severity_default, followed by a one-line body.
  void write_agent(const std::string& name, const std::string& severity) {
    write_file(agents_ + "/" + name + ".md",
               "---\nname: " + name + "\nseverity_default: " + severity + "\n---\nYou are " + name + ".\n");
  }

  std::string reply_path(const std::string& agent) const { return reply_file(jobs_, agent); }
  void manifest(const std::vector<std::string>& agents) { write_manifest_for(jobs_, agents); }

  // Runs consolidate_from_manifest on this fixture's jobs directory with the given Nova reply
  // path. It uses the fixture's agents directory whenever agents_dir is empty.
  ConsolidationOutcome consolidate(const std::optional<std::string>& nova = std::nullopt, const std::string& agents_dir = "") {
    // Logging is set up before the capture so the channel lines go to standard output, where
    // capture_output collects them.
    setup_local_logging();
    ConsolidationOutcome run;
    auto [out, err] = zelvo::testing::capture_output(
        [&] { run.result = detail::consolidate_from_manifest(jobs_, nova, agents_dir.empty() ? agents_ : agents_dir); });
    // Call sites are dropped so the expected lines need not track where each line was logged.
    run.lines = without_sites(parse_channel_output(out));
    run.err = std::move(err);
    return run;
  }


  // root_ is declared before jobs_ and agents_ because members are initialised in declaration
  // order, and both paths are built from it.
  TempDir root_{"consolidation"};
  std::string jobs_ = root_ / "jobs";
  std::string agents_ = root_ / "agents";
};

// Every consolidate line starts with this prefix and two spaces before the detail.
std::string consolidate_row(const std::string& rest) { return "[zelvo] consolidate  " + rest; }

TEST_F(ConsolidationTest, MissingManifestIsReportedAndGivesAnEmptyResult) {
  write_file(jobs_ + "/diff_by_file.json", "{not json");  // never read
  // The malformed diff map raises nothing, because the manifest is looked for first. Its absence
  // ends the run with one error line, no findings and an empty diff map object.
  const ConsolidationOutcome run = consolidate();
  EXPECT_EQ(run.lines, std::vector<std::string>{cli_error(consolidate_row("manifest not found: " + jobs_ + "/manifest.json"))});
  EXPECT_TRUE(run.result.findings.empty());
  EXPECT_EQ(run.result.diff_by_file, Value::object());
}

TEST_F(ConsolidationTest, ReportsEveryReplyStateAndConsolidatesTheFindings) {
  // Seven agents, one per reply state: findings with one rejected, clean, error, no file, a bare
  // array, an empty file, and clean with confidence 1.
  manifest({"leo", "zara", "kai", "maya", "bare", "empty", "one"});
  Value rejected = finding_item("app.py", 0, "line zero is rejected");
  write_file(reply_path("leo"),
             "```json\n" + findings_reply({finding_item("app.py", 2, "x changed"), rejected}) + "\n```\n");
  write_file(reply_path("zara"), R"({"status": "clean", "summary": "Looks fine", "confidence": 0.9})");
  // kai's own error code is not kept: the line reports internal_error and names "boom" as the
  // original code.
  write_file(reply_path("kai"), R"({"status": "error", "error": {"code": "boom", "message": "it broke"}})");
  // no reply from maya
  write_file(reply_path("bare"), "[" + base::json_dumps_line(finding_item("app.py", 2, "bare")) + "]");
  write_file(reply_path("empty"), "");
  write_file(reply_path("one"), R"({"status": "clean", "summary": "All good", "confidence": 1})");

  const ConsolidationOutcome run = consolidate();
  const std::string schema_msg = "response was empty, not JSON, or missing the 'status' discriminator";
  // Lines come in manifest order, with each agent's rejections before its parsed count, then the
  // grouping and the synthesis line. Confidence is printed with two decimals, so 0.9 reads 0.90
  // and 1 reads 1.00.
  const std::vector<std::string> expected = {
      pipeline_warning(consolidate_row("agent=leo  findings[1] at \"app.py\":0 rejected: line_number must be a whole number of at least 1, "
                           "not 0 \u2014 skipping")),
      pipeline_info(consolidate_row("agent=leo  1 finding(s) parsed")),
      pipeline_info(consolidate_row("agent=zara  clean \u2014 Looks fine (conf=0.90)")),
      pipeline_warning(consolidate_row("agent=kai  error code=internal_error message=it broke (original code: 'boom')")),
      pipeline_warning(consolidate_row("no output for agent=maya \u2014 skipping")),
      pipeline_warning(consolidate_row("agent=bare  error code=invalid_response_schema message=" + schema_msg)),
      pipeline_warning(consolidate_row("agent=empty  error code=invalid_response_schema message=" + schema_msg)),
      pipeline_info(consolidate_row("agent=one  clean \u2014 All good (conf=1.00)")),
      pipeline_info(consolidate_row("1 raw finding(s) \u2192 grouping...")),
      pipeline_info(consolidate_row("1 group(s)")),
      pipeline_info(consolidate_row("no Nova output \u2014 passthrough synthesis")),
  };
  EXPECT_EQ(run.lines, expected);
  EXPECT_EQ(run.err, "");  // the audit belongs to the consolidate command only

  ASSERT_EQ(run.result.findings.size(), 1u);
  const auto& f = run.result.findings[0];
  EXPECT_EQ(f.file_path, "app.py");
  EXPECT_EQ(f.line_number, 2);
  EXPECT_EQ(f.issue, "x changed");
  EXPECT_EQ(f.severity, "medium");
  EXPECT_EQ(f.snippet, "x = 2");
  ASSERT_EQ(f.attribution.size(), 1u);
  EXPECT_EQ(f.attribution[0].agent_name, "leo");
  // The diff map comes back as it was read: one key, app.py, holding the whole diff text.
  EXPECT_EQ(run.result.diff_by_file, base::json_loads(R"({"app.py": )" + base::json_dumps_line(Value(kAppPyDiff)) + "}"));
}

// The line of a rejected finding names it by the place its reviewer gave,
// the file as a JSON string before the reason, so that the user is told
// which finding is missing and no name can pass for the reason.
TEST_F(ConsolidationTest, ARejectedFindingIsNamedByItsFileAndLine) {
  manifest({"zara"});
  // A file path holding a newline. The warning prints it JSON-escaped, with a backslash and n in
  // place of the newline, so it cannot split the line.
  Value critical = finding_item("src/a\nb.js", 13, "RegExp built from input");
  critical["severity"] = "critical";
  Value no_line = finding_item("search.js", 2, "x");
  // A line_number that is not a number leaves the place as the file alone, with no ":line" after
  // it.
  no_line["line_number"] = "two";
  write_file(reply_path("zara"), findings_reply({critical, no_line, finding_item("app.py", 2, "kept")}));
  const ConsolidationOutcome run = consolidate();
  // Checked first so that indexing the first three lines below cannot run past the end.
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], pipeline_warning(consolidate_row(
                              "agent=zara  findings[0] at \"src/a\\nb.js\":13 rejected: severity must be high, medium, "
                              "low or info, not 'critical' \u2014 skipping")));
  EXPECT_EQ(run.lines[1], pipeline_warning(consolidate_row(
                              "agent=zara  findings[1] at \"search.js\" rejected: line_number must be a whole number "
                              "of at least 1, not 'two' \u2014 skipping")));
  EXPECT_EQ(run.lines[2], pipeline_info(consolidate_row("agent=zara  1 finding(s) parsed")));
}

TEST_F(ConsolidationTest, RecordsKeepTheManifestOrderIntoGrouping) {
  // Same file and line from two agents: one group, credited in the order
  // the records were read.
  for (const char* agent : {"leo", "zara"}) {
    // Both replies are written leo first; only the manifest order below decides the credit order.
    write_file(reply_path(agent), findings_reply({finding_item("app.py", 2, std::string(agent) + " says so")}));
  }
  manifest({"zara", "leo"});
  ConsolidationOutcome run = consolidate();
  ASSERT_EQ(run.result.findings.size(), 1u);
  ASSERT_EQ(run.result.findings[0].attribution.size(), 2u);
  EXPECT_EQ(run.result.findings[0].attribution[0].agent_name, "zara");
  EXPECT_EQ(run.result.findings[0].attribution[1].agent_name, "leo");

  // Reversing the manifest reverses the credit, so the order comes from the manifest and not from
  // the order the files were written.
  manifest({"leo", "zara"});
  run = consolidate();
  ASSERT_EQ(run.result.findings.size(), 1u);
  EXPECT_EQ(run.result.findings[0].attribution[0].agent_name, "leo");
}

TEST_F(ConsolidationTest, DefaultSeverityComesFromTheAgentDefinitionOrIsMinor) {
  manifest({"leo", "kai"});
  // An empty severity in the item leaves the choice to the agent's default.
  write_file(reply_path("leo"), findings_reply({finding_item("app.py", 2, "from leo", "")}));
  write_file(reply_path("kai"), findings_reply({finding_item("app.py", 40, "from kai", "")}));

  ConsolidationOutcome run = consolidate();
  ASSERT_EQ(run.result.findings.size(), 2u);
  EXPECT_EQ(run.result.findings[0].severity, "high");   // leo's definition
  EXPECT_EQ(run.result.findings[1].severity, "minor");  // kai has no definition

  // Definitions that cannot be loaded are passed over in silence.
  write_file(root_ / "broken/leo.md", "no front matter\n");
  for (const std::string& dir : {root_ / "missing", root_ / "broken"}) {
    SCOPED_TRACE(dir);
    // With either directory leo's definition is not loaded, so its finding also falls to "minor".
    // The first line is still leo's parsed count, so no warning is logged for the failed
    // definition.
    run = consolidate(std::nullopt, dir);
    ASSERT_EQ(run.result.findings.size(), 2u);
    EXPECT_EQ(run.result.findings[0].severity, "minor");
    EXPECT_EQ(run.lines.front(), pipeline_info(consolidate_row("agent=leo  1 finding(s) parsed")));
  }
}

// Memory that runs out while the definitions are read is no definition
// that cannot be loaded: the run ends, naming the file, rather than give
// every finding "minor". (A sanitizer's run cannot live under an
// address-space limit.)
TEST_F(ConsolidationTest, MemoryThatRunsOutWhileTheDefinitionsAreReadEndsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  manifest({"leo"});
  write_file(reply_path("leo"), findings_reply({finding_item("app.py", 2, "from leo", "")}));
  const std::string agents = root_ / "large";
  // A definition with a 32 MiB body, so reading it needs far more than 4 MiB of room.
  write_file(agents + "/leo.md", "---\nname: leo\nseverity_default: high\n---\nYou are leo.\n" +
                                     std::string(std::size_t{32} << 20, 'x') + "\n");
  // The child's exit codes. kDefault means the definition loaded and leo's finding got high;
  // kNamed means the run ended with the expected ENOMEM error naming leo.md.
  enum Outcome { kDefault = 0, kNamed = 1, kOther = 2 };
  // 4 MiB of room must end the run naming the file, while 512 MiB must be enough to load the
  // definition.
  for (const auto& [mib, expected] : {std::pair{rlim_t{4}, kNamed}, std::pair{rlim_t{512}, kDefault}}) {
    zelvo::testing::run_alone_with_room(
        mib << 20,
        [&] {
          try {
            const ConsolidationOutcome run = consolidate(std::nullopt, agents);
            return run.result.findings.size() == 1 && run.result.findings[0].severity == "high" ? kDefault : kOther;
          } catch (const base::OSError& e) {
            const std::string what = e.what();
            std::fprintf(stderr, "%s", what.c_str());
            return what == "[Errno 12] Cannot allocate memory: '" + agents + "/leo.md'" ? kNamed : kOther;
          }
        },
        [&, mib = mib, expected = expected](int status, const std::string& said) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << mib << " MiB: " << status << ": "
                                                                            << said;
        });
  }
#endif
}

TEST_F(ConsolidationTest, NoRecordsAtAllReturnsTheDiffMapAndNoFindings) {
  struct Case {
    const char* name;
    std::vector<std::string> agents;
    std::vector<std::string> lines;
  };
  // leo returns an empty findings list and zara one finding at line -1, which is rejected. Neither
  // leaves a record.
  write_file(reply_path("leo"), R"({"status": "findings", "findings": []})");
  write_file(reply_path("zara"), findings_reply({finding_item("app.py", -1, "rejected")}));
  const std::vector<Case> cases = {
      {"empty agents list", {}, {pipeline_info(consolidate_row("no findings from any agent"))}},
      {"empty and rejected findings",
       {"leo", "zara"},
       {pipeline_info(consolidate_row("agent=leo  0 finding(s) parsed")),
        pipeline_warning(consolidate_row("agent=zara  findings[0] at \"app.py\":-1 rejected: line_number must be a whole number of at least 1, "
                             "not -1 \u2014 skipping")),
        pipeline_info(consolidate_row("agent=zara  0 finding(s) parsed")), pipeline_info(consolidate_row("no findings from any agent"))}},
  };
  // With an empty agents list nothing is read, so only the closing line appears.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest(c.agents);
    const ConsolidationOutcome run = consolidate();
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_TRUE(run.result.findings.empty());
    // Even with no findings the diff map is returned.
    EXPECT_TRUE(run.result.diff_by_file.contains("app.py"));
  }
}

TEST_F(ConsolidationTest, NovaReplyFileChoosesTheClient) {
  manifest({"leo"});
  write_file(reply_path("leo"), findings_reply({finding_item("app.py", 2, "raw issue")}));
  const std::string nova = root_ / "nova.json";
  // The Nova reply has blank padding and a json fence around a one-item array, and it is still
  // read. Its item replaces the raw finding, with issue "synthesised" and severity high.
  write_file(nova, "  \n```json\n[" + base::json_dumps_line(finding_item("app.py", 2, "synthesised", "high")) +
                       "]\n```\n\n");

  ConsolidationOutcome run = consolidate(nova);
  EXPECT_EQ(run.lines.back(), pipeline_info(consolidate_row("nova synthesis from Task output")));
  ASSERT_EQ(run.result.findings.size(), 1u);
  EXPECT_EQ(run.result.findings[0].issue, "synthesised");
  EXPECT_EQ(run.result.findings[0].severity, "high");

  // A path naming nothing, or an empty one, falls back to the pass-through.
  for (const std::optional<std::string>& path : {std::optional<std::string>(root_ / "absent.json"),
                                                 std::optional<std::string>("")}) {
    run = consolidate(path);
    EXPECT_EQ(run.lines.back(), pipeline_info(consolidate_row("no Nova output \u2014 passthrough synthesis")));
    ASSERT_EQ(run.result.findings.size(), 1u);
    EXPECT_EQ(run.result.findings[0].issue, "raw issue");
  }
}

TEST_F(ConsolidationTest, ABlankNovaReplyWarnsOnceAndEveryGroupPassesThrough) {
  manifest({"leo"});
  write_file(reply_path("leo"), findings_reply({finding_item("app.py", 2, "one"), finding_item("b.py", 9, "two")}));
  // A blank Nova file still selects the Nova client, with an empty reply.
  const std::string nova = root_ / "nova.json";
  write_file(nova, " \n\t\n");
  const ConsolidationOutcome run = consolidate(nova);
  // Only the last two lines are checked: the Nova client is chosen, then one warning for the empty
  // reply rather than one per group.
  const std::vector<std::string> tail(run.lines.end() - 2, run.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      pipeline_info(consolidate_row("nova synthesis from Task output")),
                      nova_warning("[zelvo] nova  reply not used: the reply is empty \u2014 every group passes through"),
                  }));
  // Both groups pass through with their reviewers' issues, app.py first, then b.py.
  ASSERT_EQ(run.result.findings.size(), 2u);
  EXPECT_EQ(run.result.findings[0].issue, "one");
  EXPECT_EQ(run.result.findings[1].issue, "two");
}

// A Nova client that fails as `fail` does.
class FailingNovaClient : public zelvo_core::core::ai_client::AIClient {
 public:
  // fail_ runs on every completion, so the test decides whether a call throws and with what.
  explicit FailingNovaClient(std::function<void()> fail) : fail_(std::move(fail)) {}
  zelvo_core::core::ai_client::CompletionResult complete(const zelvo_core::core::ai_client::CompletionRequest&) override {
    fail_();
    // Reached only if fail_ returns without throwing.
    return {};
  }

 private:
  std::function<void()> fail_;
};

// A group whose synthesis fails is said and passes through: its reviewers'
// findings are never lost behind a run that ends well. Memory that runs out
// is thrown on, to end the run.
TEST_F(ConsolidationTest, AGroupWhoseSynthesisFailsPassesThroughWithItsLine) {
  namespace consolidator = zelvo_core::comments::consolidator;
  // The strategies here are driven through synthesise_groups directly rather than through
  // consolidate, so the parts are bound by hand first.
  detail::bind_consolidation_parts();
  setup_local_logging();
  const Value diff_map = Value::object();
  const auto member = [](const char* agent, const char* file, std::int64_t line) {
    zelvo_core::comments::models::AgentFinding f;
    f.agent_name = agent;
    f.file_path = file;
    f.line_number = line;
    f.severity = "high";
    f.category = "security";
    f.issue = std::string(agent) + " says so";
    return f;
  };
  // Two groups: a singleton at app.py:2, and a proximity group of kai at b.py:7 and zara at
  // b.py:8.
  const std::vector<consolidator::FindingGroup> groups = {
      {"app.py", 2, {member("leo", "app.py", 2)}, "singleton"},
      {"b.py", 7, {member("kai", "b.py", 7), member("zara", "b.py", 8)}, "proximity"},
  };
  consolidator::NovaSingleShotStrategy failing(
      std::make_shared<FailingNovaClient>([] { throw base::RuntimeError("the reply went away"); }), diff_map);
  std::vector<zelvo_core::comments::models::ConsolidatedFinding> findings;
  auto [out, err] = zelvo::testing::capture_output([&] { findings = detail::synthesise_groups(groups, failing); });
  // One warning per failed group, naming the group's file and the thrown message.
  EXPECT_EQ(without_sites(parse_channel_output(out)),
            (std::vector<std::string>{
                pipeline_warning(consolidate_row("synthesis failed for app.py: the reply went away")),
                pipeline_warning(consolidate_row("synthesis failed for b.py: the reply went away")),
            }));
  // The expected findings are what the pass-through client yields for the same groups, so a failed
  // group ends up exactly like a passed-through one.
  consolidator::NovaSingleShotStrategy reference(std::make_shared<detail::PassthroughClient>(), diff_map);
  EXPECT_EQ(findings, (std::vector<zelvo_core::comments::models::ConsolidatedFinding>{
                          reference.synthesise(groups[0]), reference.synthesise(groups[1])}));

  // bad_alloc is not turned into a warning; it leaves synthesise_groups.
  consolidator::NovaSingleShotStrategy out_of_memory(
      std::make_shared<FailingNovaClient>([] { throw std::bad_alloc(); }), diff_map);
  EXPECT_THROW(zelvo::testing::capture_output([&] { detail::synthesise_groups(groups, out_of_memory); }),
               std::bad_alloc);
  // Also when it was already named for a file.
  consolidator::NovaSingleShotStrategy named(
      std::make_shared<FailingNovaClient>([] { base::throw_os_error(ENOMEM, "elsewhere.json"); }), diff_map);
  std::string said;
  try {
    zelvo::testing::capture_output([&] { detail::synthesise_groups(groups, named); });
    ADD_FAILURE() << "no error";
  } catch (const base::OSError& e) {
    said = e.what();
  }
  EXPECT_EQ(said, "[Errno 12] Cannot allocate memory: 'elsewhere.json'");
}

// A Nova reply of millions of empty items is read in a small multiple of
// its size: with room enough every group is kept, with less the run ends
// naming the Nova file; never are the groups lost, never does the process
// abort. (A sanitizer's run cannot live under an address-space limit.)
TEST_F(ConsolidationTest, AHugeNovaReplyKeepsEveryGroupOrEndsNamingIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  manifest({"leo"});
  write_file(reply_path("leo"), findings_reply({finding_item("app.py", 2, "one"), finding_item("b.py", 9, "two")}));
  const std::string nova = root_ / "nova.json";
  {
    // One real item for app.py:2 followed by 1,500,000 empty objects, about 6 MB of ", {}" text.
    std::string items = "[" + base::json_dumps_line(finding_item("app.py", 2, "merged"));
    for (int i = 0; i < 1500000; ++i) items += ", {}";
    write_file(nova, items + "]");
  }
  // The replies are read once, with no memory limit. The same records are then used in every
  // limited run below.
  detail::ReplyPass pass;
  zelvo::testing::capture_output([&] {
    detail::bind_consolidation_parts();
    pass = detail::read_replies(jobs_ + "/manifest.json", jobs_, agents_, /*audit_paths=*/false);
  });
  // Bit flags, so one room may allow either outcome.
  enum Outcome { kKept = 1, kNamed = 2 };
  // The room beyond what the process holds, and the outcomes it may have.
  const std::vector<std::pair<rlim_t, int>> rooms = {
      {rlim_t{2} << 20, kNamed}, {rlim_t{12} << 20, kKept | kNamed}, {rlim_t{20} << 20, kKept | kNamed},
      {rlim_t{60} << 20, kKept}};
  for (const auto& [room, allowed] : rooms) {
    SCOPED_TRACE(room);
    zelvo::testing::expect_exits_well_with_little_memory(room, [&, allowed = allowed] {
      ::dup2(::open("/dev/null", O_WRONLY), 1);
      int outcome = 0;
      try {
        const auto findings = detail::group_and_synthesise(pass.records, nova, pass.diff_by_file);
        // Kept means Nova's merged item replaced app.py's group while b.py's group passed through
        // as "two".
        if (findings.size() == 2 && findings[0].issue == "merged" && findings[1].issue == "two") outcome = kKept;
      } catch (const base::OSError& e) {
        if (std::string(e.what()) == "[Errno 12] Cannot allocate memory: '" + nova + "'") outcome = kNamed;
      }
      // Exits 0 when the outcome is one the room allows, and 1 when neither allowed outcome was
      // reached.
      return (outcome & allowed) != 0 ? 0 : 1;
    });
  }
#endif
}

// With a Nova reply of "[]", which applies nothing, memory that runs out
// while the reviewers' findings are grouped and passed through names no
// file: never Nova's, which the host would then remove for nothing. (A
// sanitizer's run cannot live under an address-space limit.)
TEST_F(ConsolidationTest, MemoryThatRunsOutBesideAnEmptyNovaReplyDoesNotNameIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  manifest({"leo"});
  constexpr int kFindings = 60000;
  {
    std::vector<Value> items;
    for (int i = 0; i < kFindings; ++i) {
      items.push_back(finding_item("src/m" + std::to_string(i % 300) + ".py", (i / 300) * 10 + 1,
                                   "Issue " + std::to_string(i) + ": reads past the buffer's end."));
    }
    write_file(reply_path("leo"), findings_reply(items));
  }
  const std::string nova = root_ / "nova.json";
  // "[]" selects the Nova client with a reply that applies to no group.
  write_file(nova, "[]");
  detail::ReplyPass pass;
  zelvo::testing::capture_output([&] {
    detail::bind_consolidation_parts();
    pass = detail::read_replies(jobs_ + "/manifest.json", jobs_, agents_, /*audit_paths=*/false);
  });
  // kUnnamed is a bare bad_alloc. kOther covers a wrong count and any other exception, such as an
  // error naming the Nova file.
  enum Outcome { kKept = 0, kUnnamed = 1, kOther = 2 };
  std::vector<int> outcomes;
  // 1 MiB, 16 MiB and 256 MiB of room.
  for (const rlim_t mib : {1, 16, 256}) {
    zelvo::testing::run_alone_with_room(
        rlim_t{mib} << 20,
        [&] {
          ::dup2(::open("/dev/null", O_WRONLY), 1);
          try {
            return detail::group_and_synthesise(pass.records, nova, pass.diff_by_file).size() ==
                           std::size_t{kFindings}
                       ? kKept
                       : kOther;
          } catch (const std::bad_alloc&) {
            return kUnnamed;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s", e.what());
            return kOther;
          }
        },
        [&](int status, const std::string& said) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != kOther) << mib << " MiB: " << status << ": " << said;
          // A child that did not exit normally counts as kOther.
          outcomes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : kOther);
        });
  }
  // Both outcomes were met: the limits fall on both sides of what it takes.
  EXPECT_EQ(outcomes.front(), kUnnamed);
  EXPECT_EQ(outcomes.back(), kKept);
#endif
}

// Sets up a fresh jobs directory with a manifest naming leo, lets
// `arrange` spoil it, and expects the consolidation to throw E.
template <class E>
void expect_failure(ConsolidationTest& t, const std::function<void()>& arrange) {
  // The jobs directory is emptied and rebuilt each time, so one case's spoiled file cannot reach
  // the next.
  fs::remove_all(t.jobs());
  fs::create_directories(t.jobs());
  write_diff_map(t.jobs(), {{"app.py", kAppPyDiff}});
  t.manifest({"leo"});
  arrange();
  // Only the exception type is checked.
  EXPECT_THROW(t.consolidate(), E);
}

TEST_F(ConsolidationTest, UnreadableOrMalformedInputsEndTheConsolidation) {
  const std::string map = jobs_ + "/diff_by_file.json";
  const std::string man = jobs_ + "/manifest.json";
  const std::string leo = reply_path("leo");
  {
    SCOPED_TRACE("no diff map");
    // Each case spoils exactly one input of an otherwise complete jobs directory with leo in the
    // manifest.
    expect_failure<base::FileNotFoundError>(*this, [&] { fs::remove(map); });
  }
  {
    SCOPED_TRACE("malformed diff map");
    expect_failure<base::DecodeError>(*this, [&] { write_file(map, "{"); });
  }
  {
    SCOPED_TRACE("diff map not an object");
    // Valid JSON that is not an object gives TypeError rather than DecodeError.
    expect_failure<base::TypeError>(*this, [&] { write_file(map, "[]"); });
  }
  {
    SCOPED_TRACE("malformed manifest");
    expect_failure<base::DecodeError>(*this, [&] { write_file(man, "x"); });
  }
  {
    SCOPED_TRACE("manifest without agents");
    // "{}" parses but has no agents key.
    expect_failure<base::KeyError>(*this, [&] { write_file(man, "{}"); });
  }
  {
    SCOPED_TRACE("entry without output_file");
    expect_failure<base::KeyError>(*this, [&] { write_file(man, R"({"agents": [{"agent": "leo"}]})"); });
  }
  {
    SCOPED_TRACE("reply not UTF-8");
    // The byte \xff cannot occur in UTF-8, so the reply text fails to decode.
    expect_failure<base::DecodeError>(*this, [&] { write_file(leo, "{\"status\": \"\xff\"}"); });
  }
  {
    SCOPED_TRACE("reply is a directory");
    // A directory stands where leo's reply file should be.
    expect_failure<base::IsADirectoryError>(*this, [&] { fs::create_directories(leo); });
  }
}

TEST_F(ConsolidationTest, WithoutTheCoreLibraryNothingIsRead) {
  // Marks the core library unavailable until the end of the scope.
  zelvo_core::ScopedUnavailable gone;
  EXPECT_THROW(consolidate(), base::ModuleLoadError);  // before the missing manifest is noticed
}

TEST(LocalClients, StubRaisesTheOthersReturnTheirFixedText) {
  zelvo_core::core::ai_client::CompletionRequest request;
  try {
    // The stub never answers; it throws RuntimeError with the text "stub".
    detail::ConsolidationStubClient().complete(request);
    FAIL() << "the stub answered";
  } catch (const base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "stub");
  }
  // The Nova reply is handed over, not copied: asked again, the client has
  // nothing left.
  detail::NovaClient nova_client("[1]");
  const auto nova = nova_client.complete(request);
  EXPECT_EQ(nova.text, "[1]");
  EXPECT_EQ(nova.usage, zelvo_core::core::ai_client::TokenUsage{});
  EXPECT_EQ(nova_client.complete(request).text, "");
  // The pass-through client answers "[]".
  EXPECT_EQ(detail::PassthroughClient().complete(request).text, "[]");

  // Constructed while the library is available; its calls below are made while it is not.
  detail::NovaClient unbound("[2]");
  {
    zelvo_core::ScopedUnavailable gone;  // the result types are bound at each call
    EXPECT_THROW(detail::PassthroughClient().complete(request), base::ModuleLoadError);
    EXPECT_THROW(unbound.complete(request), base::ModuleLoadError);
  }
  EXPECT_EQ(unbound.complete(request).text, "[2]") << "a call that failed hands nothing over";
}

TEST(ClassifyAgentOutput, ReadsRepliesAsAFinishedTurn) {
  struct Case {
    std::string raw;
    std::string state;
    std::string code;  // for errors
  };
  // Fenced replies are read through. An empty text, a bare array or text that is not JSON is an
  // invalid_response_schema error.
  const std::vector<Case> cases = {
      {R"({"status": "findings", "findings": []})", "findings", ""},
      {"```\n{\"status\": \"clean\", \"summary\": \"ok\", \"confidence\": 0.5}\n```", "clean", ""},
      {"", "error", "invalid_response_schema"},
      {"[]", "error", "invalid_response_schema"},
      {"not json", "error", "invalid_response_schema"},
      {R"({"status": "error", "error": {"code": "model_refusal", "message": "no"}})", "error", "model_refusal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const contracts::TurnOutcome o = classify_agent_output(c.raw);
    EXPECT_EQ(o.state(), c.state);
    if (c.state == "error") {
      EXPECT_EQ(o.payload()["error"]["code"], c.code);
      // An error the model reported itself keeps its code and carries no iterations_used.
      EXPECT_FALSE(o.payload()["error"].contains("iterations_used") && c.code == "model_refusal");
    }
  }
  // An error built for an unusable reply records one iteration.
  EXPECT_EQ(classify_agent_output("").payload()["error"]["iterations_used"], 1);
}

// --- the out-of-diff audit ---------------------------------------------------------

struct Audit {
  std::vector<std::string> result;
  std::string err;
};

// Runs audit_finding_paths for agent leo and returns its list along with what it wrote to standard
// error. On an exception it checks that nothing was written, then rethrows.
Audit audit(const std::string& findings_json, const std::unordered_set<std::string>& diff_files) {
  Audit a;
  ::testing::internal::CaptureStderr();
  try {
    a.result = audit_finding_paths("leo", base::json_loads(findings_json), diff_files);
  } catch (...) {
    a.err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.err, "") << "nothing is written before the error";
    throw;
  }
  a.err = ::testing::internal::GetCapturedStderr();
  return a;
}

TEST(AuditFindingPaths, ListsEachOutOfDiffPathOnceInOneLine) {
  // x.txt and a.txt repeat, and a.txt is in the diff. So only x.txt and y.txt are listed, each
  // once, in the order first met, on a single stderr line.
  const Audit a = audit(R"([{"file_path": "a.txt"}, {"file_path": "x.txt"}, {"file_path": "a.txt"},
                            {"file_path": "y.txt"}, {"file_path": "x.txt"}])",
                        {"a.txt"});
  EXPECT_EQ(a.result, (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(a.err, "[zelvo-local][tool-audit] agent=leo referenced out-of-diff path(s): \"x.txt\", \"y.txt\"\n");
}

TEST(AuditFindingPaths, SkipsItemsWithoutAUsablePath) {
  // These items are all passed over: ones that are not objects, ones that lack a file_path, and
  // ones whose path is null, a boolean, a number, an empty string, an array or an object. With
  // nothing left, no line is written at all.
  const Audit a = audit(R"([{"line_number": 1}, "x.txt", 7, null, {"file_path": null}, {"file_path": false},
                            {"file_path": 0}, {"file_path": 0.0}, {"file_path": ""}, {"file_path": []},
                            {"file_path": {}}, {"file_path": "a.txt"}])",
                        {"a.txt"});
  EXPECT_TRUE(a.result.empty());
  EXPECT_EQ(a.err, "");
}

TEST(AuditFindingPaths, APathThatIsNotATextIsSkippedNotAnError) {
  // The item parser rejects these items and says so; the audit lists the
  // text paths around them.
  const Audit a = audit(R"([{"file_path": true}, {"file_path": "x.txt"}, {"file_path": 5}, {"file_path": 2.5},
                            {"file_path": ["a"]}, {"file_path": {"a": 1}}, {"file_path": "y.txt"}])",
                        {"a.txt"});
  EXPECT_EQ(a.result, (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(a.err, "[zelvo-local][tool-audit] agent=leo referenced out-of-diff path(s): \"x.txt\", \"y.txt\"\n");
}

}  // namespace
}  // namespace zelvo::skill
