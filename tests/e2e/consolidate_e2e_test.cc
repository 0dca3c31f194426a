// `desk_review consolidate` run as a user runs it: `prepare` on a real
// repository, the reviewers' replies written where the manifest says, then
// the built program consolidates them and lists the findings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/value.h"
#include "e2e_support.h"
#include "skill/consolidate_testing.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::write_file;
using namespace zelvo::skill::testing;  // NOLINT

// Each expected consolidate log line starts with "[zelvo] consolidate" followed by two spaces.
std::string row(const std::string& rest) { return "[zelvo] consolidate  " + rest; }

// The installed desk_review, with a repository whose working tree adds one
// line to app.py.
class ConsolidateProgram : public InstalledDeskReview {
 protected:
  // The base class is given the scratch name this test suite uses.
  ConsolidateProgram() : InstalledDeskReview("consolidate_e2e") {}

  void SetUp() override {
    InstalledDeskReview::SetUp();
    init_repo_with_commit(repo_);  // app.py: print('hello')
    write_file(repo_ + "/app.py", "import os\nprint('hello')\n");
  }

  // Runs prepare into "jobs" and gives each agent's reply path, as the
  // manifest names it (relative to the repository).
  std::vector<std::pair<std::string, std::string>> prepare() {
    // The relative jobs directory lives in the repository, which is where manifest.json is read
    // from next.
    const base::ProcessResult r = desk_review({"prepare", "--jobs-dir", "jobs"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const Value manifest = base::json_loads(read_file(repo_ + "/jobs/manifest.json"));
    std::vector<std::pair<std::string, std::string>> out;
    // Agent names are paired with their output_file values in manifest order.
    for (const Value& e : manifest["agents"]) out.emplace_back(e["agent"], e["output_file"]);
    return out;
  }

  // Reply paths are relative to the repository, as the manifest gives them.
  void reply(const std::string& output_file, const std::string& text) { write_file(repo_ + "/" + output_file, text); }
};

// prepare lists three agents: kai, leo and zara.
TEST_F(ConsolidateProgram, ConsolidatesTheRepliesOfAPreparedReview) {
  const auto agents = prepare();
  ASSERT_EQ(agents, (std::vector<std::pair<std::string, std::string>>{
                        {"kai", "jobs/kai_output.json"}, {"leo", "jobs/leo_output.json"}, {"zara", "jobs/zara_output.json"}}));
  // kai's reply is wrapped in a json code fence and both findings are still parsed. docs/readme.md
  // is not in the diff, so it triggers the audit line on stderr and the OUT_OF_HUNK position.
  reply("jobs/kai_output.json",
        "```json\n" + findings_reply({finding_item("app.py", 1, "os is unused", "low"),
                                      finding_item("docs/readme.md", 3, "stale docs")}) +
            "\n```");
  reply("jobs/leo_output.json", R"({"status": "clean", "summary": "Nothing to add", "confidence": 0.75})");
  // A plain-text reply is logged as a warning with invalid_response_schema, and the command still
  // exits 0.
  reply("jobs/zara_output.json", "I could not finish the review.");

  // --platform gitlab appears in the listing header.
  const base::ProcessResult r = desk_review({"consolidate", "--jobs-dir", "jobs", "--platform", "gitlab"});
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "[zelvo-local][tool-audit] agent=kai referenced out-of-diff path(s): \"docs/readme.md\"\n");

  const std::string rule(64, '=');
  // The second finding_item takes its default severity, which is listed as MEDIUM.
  const std::vector<std::string> expected = {
      pipeline_info(row("agent=kai  2 finding(s) parsed")),
      pipeline_info(row("agent=leo  clean \u2014 Nothing to add (conf=0.75)")),
      pipeline_warning(row("agent=zara  error code=invalid_response_schema message=response was empty, not JSON, "
                           "or missing the 'status' discriminator")),
      pipeline_info(row("2 raw finding(s) \u2192 grouping...")),
      pipeline_info(row("2 group(s)")),
      pipeline_info(row("no Nova output \u2014 passthrough synthesis")),
      cli_info(""), cli_info(rule),
      cli_info("  FINDINGS \u2014 2 total  [platform=gitlab]"),
      cli_info(rule),
      cli_info(""), cli_info("[1] LOW \u2014 app.py:1  (kai)"),
      cli_info("     Issue:      os is unused"),
      cli_info("     Suggestion: Fix it."),
      cli_info("     Position:   \U0001F4CD PositionStatus.ANCHORED  \u2014 line 1 is a '+' line in the diff"),
      cli_info("       start_line=1  end_line=1"),
      cli_info(R"(       api_params: {"position_type": "text", "base_sha": "", "head_sha": "", "start_sha": "", )"
               R"("new_path": "app.py", "old_path": "app.py", "new_line": 1})"),
      cli_info("     Hunk context (\u00b14 lines around :1):"),
      cli_info("       @@ -1 +1,2 @@"),
      cli_info("     >>>    1 + import os"),
      cli_info("            2   print('hello')"),
      cli_info(""), cli_info("[2] MEDIUM \u2014 docs/readme.md:3  (kai)"),
      cli_info("     Issue:      stale docs"),
      cli_info("     Suggestion: Fix it."),
      cli_info("     Position:   \u26a0\ufe0f  PositionStatus.OUT_OF_HUNK  \u2014 line 3 does not appear in any diff hunk"),
      cli_info("     Hunk context: (file not in diff)"),
      cli_info(""),
      cli_info("[zelvo] listing  every line above, whole, to read page by page as its line 1 says: jobs/listing.txt"),
  };
  // Sites carry line numbers, so records are compared without them, and only two sites are checked
  // by their prefix.
  const std::vector<ChannelRecord> records = parse_channel_output(r.out);
  EXPECT_EQ(without_sites(records), expected);
  ASSERT_GE(records.size(), 2u);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(records[0].site.rfind("consolidation.cc:read_replies:", 0), 0u) << records[0].site;
  EXPECT_EQ(records[records.size() - 2].site.rfind("findings_listing.cc:render_findings:", 0), 0u)
      << records[records.size() - 2].site;

  // The review's replies stay as the host wrote them; nothing new is written but the listing file.
  EXPECT_EQ(read_file(repo_ + "/jobs/leo_output.json"),
            R"({"status": "clean", "summary": "Nothing to add", "confidence": 0.75})");
}

// kai and leo both report app.py:1, so grouping yields one group credited to both. The Nova file's
// issue text and its replacement of one empty line replace theirs.
TEST_F(ConsolidateProgram, UsesTheNovaReplyWhenOneIsGiven) {
  prepare();
  reply("jobs/kai_output.json", findings_reply({finding_item("app.py", 1, "os is unused", "low")}));
  reply("jobs/leo_output.json", findings_reply({finding_item("app.py", 1, "unused import", "medium")}));
  Value nova = finding_item("app.py", 1, "Remove the unused import of os.", "medium");
  nova["code_replacement"] = Value::array();
  nova["code_replacement"].push_back("");
  // The Nova file is a JSON array holding one finding, written outside the repository.
  write_file(root_ / "nova.json", "[" + base::json_dumps_line(nova) + "]\n");

  const base::ProcessResult r =
      desk_review({"consolidate", "--jobs-dir", "jobs", "--nova-output", root_ / "nova.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The first two output lines are not compared; the slice below starts after them.
  const std::vector<std::string> lines = without_sites(parse_channel_output(r.out));
  // Without --platform the header shows github. A replacement listed here carries the note that
  // Vex checked none of them.
  const std::vector<std::string> expected_from_grouping = {
      pipeline_warning(row("no output for agent=zara \u2014 skipping")),
      pipeline_info(row("2 raw finding(s) \u2192 grouping...")),
      pipeline_info(row("1 group(s)")),
      pipeline_info(row("nova synthesis from Task output")),
      cli_info(""), cli_info(std::string(64, '=')),
      cli_info("  FINDINGS \u2014 1 total  [platform=github]"),
      cli_info(std::string(64, '=')),
      cli_info("  Code replacements below are unverified: Vex checks none of them on this road."),
      cli_info(""), cli_info("[1] MEDIUM \u2014 app.py:1  (kai, leo)"),
      cli_info("     Issue:      Remove the unused import of os."),
      cli_info("     Suggestion: Fix it."),
      cli_info("     Code (1 line replaced):"),
      cli_info("       \u2502 "),
  };
  // The size guard keeps the slice below inside the vector.
  ASSERT_GE(lines.size(), 2 + expected_from_grouping.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 2 + static_cast<long>(expected_from_grouping.size())),
            expected_from_grouping);
}

TEST_F(ConsolidateProgram, WithoutAManifestExitsOne) {
  // A missing manifest gives exit code 1 with the error sent to the channel output, and stderr
  // stays empty.
  const base::ProcessResult r = desk_review({"consolidate", "--jobs-dir", "nowhere/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(without_sites(parse_channel_output(r.out)),
            std::vector<std::string>{cli_error(row("manifest not found: nowhere/manifest.json"))});
}

// A malformed diff map fails differently from a missing manifest: nothing goes to stdout, and
// stderr names DecodeError.
TEST_F(ConsolidateProgram, AMalformedDiffMapFailsTheCommand) {
  prepare();
  write_file(repo_ + "/jobs/diff_by_file.json", "{");
  const base::ProcessResult r = desk_review({"consolidate", "--jobs-dir", "jobs"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("DecodeError"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zelvo::e2e
