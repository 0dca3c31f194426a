// A hostile reviewer reply through the built desk_review: escape sequences,
// a carriage return that would overwrite a listing line, bidirectional
// overrides and C1 controls in the issue, the suggestion, the code lines,
// the file path and the summary. Standard output, standard error and the day
// log file show them escaped, byte for byte otherwise as specified; the
// JSON written into the jobs directory keeps the reply's text as data.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/controls.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/value.h"
#include "e2e_support.h"
#include "logging/test_support.h"
#include "skill/consolidate_testing.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::write_file;
using namespace zelvo::skill::testing;  // NOLINT

// Retitles the terminal, clears the screen, then overwrites the line with a
// forged finding header.
const std::string kIssue = "Unused import\x1b]0;pwned\x07\x1b[2J\r[9] CRITICAL \u2014 forged.py:1";
const std::string kIssueShown = "Unused import\\x1b]0;pwned\\x07\\x1b[2J\\r[9] CRITICAL \u2014 forged.py:1";
// Right-to-left override (U+202E) with its pop (U+202C), and U+009B (CSI).
const std::string kSuggestion = "Rename it \u202etxt.exe\u202c then \xc2\x9b" "2J";
const std::string kSuggestionShown = "Rename it \\u202etxt.exe\\u202c then \\x9b2J";
const std::string kCode = "import sys\x1b[1A\x1b[2K\x7f";
const std::string kCodeShown = "import sys\\x1b[1A\\x1b[2K\\x7f";
const std::string kPath = "docs/\x1b[31mred\u2066.md";
// A name that needs escaping shows in the one form for names: quoted.
const std::string kPathShown = "\"docs/\\u001b[31mred\\u2066.md\"";
const std::string kSummary = "Looks fine\x1b[8m hidden\x0b";
const std::string kSummaryShown = "Looks fine\\x1b[8m hidden\\x0b";

class HostileReply : public InstalledDeskReview {
 protected:
  HostileReply() : InstalledDeskReview("terminal_controls") {}

  void SetUp() override {
    InstalledDeskReview::SetUp();
    init_repo_with_commit(repo_);  // app.py: print('hello')
    write_file(repo_ + "/app.py", "import os\nprint('hello')\n");
    const base::ProcessResult r = desk_review({"prepare", "--jobs-dir", "jobs"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    Value first = finding_item("app.py", 1, kIssue, "low");
    first["suggestion"] = kSuggestion;
    first["code_replacement"] = Value::array({kCode});
    first["replacement_line_count"] = 1;
    write_file(repo_ + "/jobs/kai_output.json", findings_reply({first, finding_item(kPath, 3, "stale docs")}));
    write_file(repo_ + "/jobs/leo_output.json",
               base::json_dumps_line(Value{{"status", "clean"}, {"summary", kSummary}, {"confidence", 0.5}}));
  }

  std::string day_file() const {
    return home_ + "/.config/zelvo/logs/" + logging::testing::day_file_name(std::chrono::system_clock::now());
  }
};

// Whether the text holds anything a terminal would act on.
bool holds_controls(const std::string& text) { return base::escape_controls(text) != text; }

TEST_F(HostileReply, ConsolidateShowsTheRepliesControlsEscaped) {
  const base::ProcessResult r = desk_review({"consolidate", "--jobs-dir", "jobs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(holds_controls(r.out));
  EXPECT_EQ(r.err, "[zelvo-local][tool-audit] agent=kai referenced out-of-diff path(s): " + kPathShown + "\n");

  const std::vector<std::string> lines = without_sites(parse_channel_output(r.out));
  for (const std::string& line : {
           pipeline_info("[zelvo] consolidate  agent=leo  clean \u2014 " + kSummaryShown + " (conf=0.50)"),
           cli_info(""), cli_info("[1] LOW \u2014 app.py:1  (kai)"),
           cli_info("     Issue:      " + kIssueShown),
           cli_info("     Suggestion: " + kSuggestionShown),
           cli_info("       \u2502 " + kCodeShown),
           cli_info(""), cli_info("[2] MEDIUM \u2014 " + kPathShown + ":3  (kai)"),
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n---\n" << r.out;
  }

  // The day file holds the same lines, escaped the same way.
  const std::string logged = read_file(day_file());
  EXPECT_FALSE(holds_controls(logged));
  EXPECT_NE(logged.find("     Issue:      " + kIssueShown + "\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("     Suggestion: " + kSuggestionShown + "\n"), std::string::npos) << logged;
}

TEST_F(HostileReply, TheJobsDirectoryKeepsTheRepliesTextAsData) {
  const base::ProcessResult r = desk_review({"classify-and-build-vex-jobs", "--jobs-dir", "jobs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(holds_controls(r.out));
  EXPECT_FALSE(holds_controls(r.err));

  const Value snapshot = base::json_loads(read_file(repo_ + "/jobs/consolidated_findings_snapshot.json"));
  ASSERT_TRUE(snapshot.is_array());
  ASSERT_EQ(snapshot.size(), 2u);
  const std::size_t with_code = snapshot[0]["line_number"] == 1 ? 0 : 1;
  const Value& first = snapshot[with_code];
  EXPECT_EQ(first["issue"], kIssue);
  EXPECT_EQ(first["suggestion"], kSuggestion);
  EXPECT_EQ(first["code_replacement"], Value::array({kCode}));
  EXPECT_EQ(snapshot[1 - with_code]["file_path"], kPath);
  const std::string job =
      read_file(repo_ + "/jobs/vex_jobs/vex_job_" + std::to_string(with_code) + ".json");
  // The issue as the reviewer wrote it, but for its lone CR, escaped: a
  // reader that splits lines there finds no line without the mark.
  const std::string issue_in_prompt = "Unused import\x1b]0;pwned\x07\x1b[2J\\r[9] CRITICAL \u2014 forged.py:1";
  EXPECT_NE(base::json_loads(job)["user_prompt"].get<std::string>().find("Issue:\n\u2502 " + issue_in_prompt + "\n"),
            std::string::npos)
      << job;
}

}  // namespace
}  // namespace zelvo::e2e
