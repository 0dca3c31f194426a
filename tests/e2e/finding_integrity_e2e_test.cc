// No case loses, misplaces or wrongly folds a reviewer's finding: a real
// prepare on a temporary repository, the reviewers' (and Nova's) replies
// written where the host writes them, then both roads of the built
// desk_review: `consolidate`, and `classify-and-build-vex-jobs` with the Vex
// verdicts and `apply-verdicts-and-finalize`. Each case names the findings
// each listing must show, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "e2e_support.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

const std::string kJobs = "jobs";

// app.py after the change: line 1 is context, lines 2-20 are added.
std::string changed_app() {
  std::string text = "print('hello')\n";
  for (int i = 2; i <= 20; ++i) {
    if (i == 10) {
      text += "total = price * count\n";
    } else if (i == 11) {
      text += "totl = price * count\n";
    } else if (i == 12) {
      text += "for x in items: check(x)\n";
    } else {
      text += "step_" + std::to_string(i) + "()\n";
    }
  }
  return text;
}

Value item(int line, const std::string& severity, const std::string& category, const std::string& issue,
           const std::vector<std::string>& code = {}, int count = 1) {
  Value v = {{"file_path", "app.py"}, {"line_number", line},          {"severity", severity},
             {"issue", issue},        {"suggestion", issue + " fix"}, {"confidence", 0.9},
             {"category", category}};
  if (!code.empty()) {
    v["code_replacement"] = Value(code);
    v["replacement_line_count"] = count;
  }
  return v;
}

Value with(Value v, const std::string& key, Value value) {
  v[key] = std::move(value);
  return v;
}

std::string findings_reply(const std::vector<Value>& items) {
  return base::json_dumps_line(Value{{"status", "findings"}, {"findings", Value(items)}});
}

using Replies = std::map<std::string, std::string>;  // agent -> reply text

// Zara's SQL injection, Maya's naming remark and Kai's quadratic loop with
// its own replacement: three concerns on three neighbouring lines.
Replies three_concerns() {
  return {{"zara", findings_reply({item(10, "high", "security", "SQL injection in the query")})},
          {"maya", findings_reply({item(11, "low", "code-quality", "Name totl is unclear")})},
          {"kai", findings_reply({item(12, "medium", "performance", "Quadratic loop",
                                       {"for x in set(items): check(x)"})})}};
}
const std::vector<std::string> kThreeListed = {
    "app.py:10 (zara) SQL injection in the query",
    "app.py:11 (maya) Name totl is unclear",
    "app.py:12 (kai) Quadratic loop | code: for x in set(items): check(x)",
};

struct Case {
  std::string name;
  Replies replies;
  std::optional<std::string> nova;  // the Nova reply file's text, when there is one
  std::vector<std::string> consolidated;
  // Phase 3b: the verdict written for the finding on each line.
  std::map<int, std::string> verdicts = {};
  // The reviewers' replies of a second run of Phase 2 and 3a, after the
  // verdicts above were written.
  Replies rerun = {};
  std::optional<std::vector<std::string>> final_listing = std::nullopt;  // default: `consolidated`
  std::vector<std::string> consolidate_says = {};  // each once in consolidate's output
  std::vector<std::string> finalize_says = {};     // each once in Phase 3c's output
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The findings of a listing, each as "<file>:<line> (<agents>) <issue's
// first line>", with " | code: <first line>" when it shows a replacement.
std::vector<std::string> listed(const std::string& out) {
  static const std::regex header("^\\[\\d+\\] [A-Z]+ \u2014 (.+):(\\d+)  \\((.*)\\)$");
  std::vector<std::string> findings;
  bool code_next = false;
  for (std::string_view view : base::split_lines(out)) {
    const std::string line(view);
    const std::size_t head_end = line.find(") ");  // every line begins with the channel's head
    const std::string message = head_end == std::string::npos ? line : line.substr(head_end + 2);
    std::smatch m;
    if (std::regex_match(message, m, header)) {
      findings.push_back(m[1].str() + ":" + m[2].str() + " (" + m[3].str() + ")");
      continue;
    }
    if (findings.empty()) continue;
    const std::size_t issue = line.find(")      Issue:      ");
    if (issue != std::string::npos) findings.back() += " " + line.substr(issue + 19);
    if (code_next) {
      std::string_view code = base::py_strip(message);
      if (code.starts_with("\u2502 ")) code.remove_prefix(std::string_view("\u2502 ").size());
      findings.back() += " | code: " + std::string(code);
      code_next = false;
    }
    if (line.find(")      Code (") != std::string::npos) code_next = true;
  }
  return findings;
}

class FindingIntegrity : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    fs::create_directories(repo_);
    fs::create_directories(home_);
    init_repo_with_commit(repo_);
    write_file(repo_ + "/app.py", changed_app());
  }

  base::ProcessResult desk_review(const std::vector<std::string>& args) { return desk_review_in(repo_, home_, args); }

  void write_replies(const Replies& replies) {
    const Value manifest = base::json_loads(read_file(repo_ + "/" + kJobs + "/manifest.json"));
    for (const Value& entry : manifest["agents"]) {
      const std::string path = repo_ + "/" + entry["output_file"].get<std::string>();
      const auto reply = replies.find(entry["agent"].get<std::string>());
      if (reply != replies.end()) {
        write_file(path, reply->second);
      } else {
        write_file(path, R"({"status": "clean", "summary": "Nothing to add.", "confidence": 0.9})");
      }
    }
  }

  std::vector<std::string> nova_option() const {
    if (!GetParam().nova) return {};
    return {"--nova-output", nova_file_};
  }

  void classify() {
    std::vector<std::string> args = {"classify-and-build-vex-jobs", "--jobs-dir", kJobs};
    for (const std::string& a : nova_option()) args.push_back(a);
    const auto r = desk_review(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  TempDir root_{"finding_integrity"};
  std::string repo_ = root_ / "repo";
  std::string home_ = root_ / "home";
  std::string nova_file_ = root_ / "nova_output.json";
};

TEST_P(FindingIntegrity, ListsEveryFindingOfTheReviewers) {
  const Case& c = GetParam();
  const auto prepared = desk_review({"prepare", "--jobs-dir", kJobs});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.out << prepared.err;
  write_replies(c.replies);
  if (c.nova) write_file(nova_file_, *c.nova);

  // The unverified road.
  std::vector<std::string> args = {"consolidate", "--jobs-dir", kJobs};
  for (const std::string& a : nova_option()) args.push_back(a);
  const auto consolidated = desk_review(args);
  ASSERT_EQ(consolidated.exit_code, 0) << consolidated.out << consolidated.err;
  EXPECT_EQ(consolidated.err, "");
  EXPECT_EQ(listed(consolidated.out), c.consolidated) << consolidated.out;
  for (const std::string& says : c.consolidate_says) EXPECT_EQ(count_of(consolidated.out, says), 1u) << says;

  // The verified road.
  classify();
  const Value snapshot = base::json_loads(read_file(repo_ + "/" + kJobs + "/consolidated_findings_snapshot.json"));
  const Value vex = base::json_loads(read_file(repo_ + "/" + kJobs + "/vex_jobs/manifest.json"));
  for (const Value& job : vex["jobs"]) {
    const int line = snapshot[job["finding_index"].get<std::size_t>()]["line_number"].get<int>();
    const auto verdict = c.verdicts.find(line);
    if (verdict != c.verdicts.end()) write_file(repo_ + "/" + job["output_file"].get<std::string>(), verdict->second);
  }
  if (!c.rerun.empty()) {
    write_replies(c.rerun);
    classify();
  }
  const auto finalized = desk_review({"apply-verdicts-and-finalize", "--jobs-dir", kJobs});
  ASSERT_EQ(finalized.exit_code, 0) << finalized.out << finalized.err;
  EXPECT_EQ(listed(finalized.out), c.final_listing.value_or(c.consolidated)) << finalized.out;
  for (const std::string& says : c.finalize_says) EXPECT_EQ(count_of(finalized.out, says), 1u) << says;
}

const std::string kNovaUnused = "[zelvo] nova  reply not used: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, FindingIntegrity,
    ::testing::Values(
        // Each concern stays its own finding with its own replacement, so a
        // Vex rejection of one removes only that one.
        Case{"NoNovaFile", three_concerns(), std::nullopt, kThreeListed,
             {{12, R"({"verdict": "reject_finding", "reason": "The list is short."})"}},
             {}, std::vector<std::string>(kThreeListed.begin(), kThreeListed.begin() + 2)},
        Case{"NovaEmptyList", three_concerns(), "[]", kThreeListed},
        Case{"NovaBlank", three_concerns(), "  \n", kThreeListed, {}, {}, std::nullopt,
             {kNovaUnused + "the reply is empty \u2014 every group passes through"}},
        Case{"NovaProse", three_concerns(), "Nothing overlaps.", kThreeListed, {}, {}, std::nullopt,
             {kNovaUnused + "the reply is not valid JSON: "}},
        // Two groups of one concern each; Nova rewrites the one it names.
        Case{"NovaNamesOneOfTwoGroups",
             {{"zara", findings_reply({item(10, "high", "security", "SQL injection in the query")})},
              {"leo", findings_reply({item(11, "medium", "security", "Unescaped input reaches the query")})},
              {"maya", findings_reply({item(15, "medium", "code-quality", "Helper name is vague")})},
              {"kai", findings_reply({item(16, "low", "code-quality", "Magic number 16")})}},
             "```json\n" +
                 base::json_dumps_line(Value::array({item(10, "high", "security",
                                                          "User input reaches the SQL query unescaped")})) +
                 "\n```\n",
             {"app.py:10 (zara, leo) User input reaches the SQL query unescaped",
              "app.py:15 (maya, kai) Helper name is vague"}},
        // Maya found Zara's hole too and said so by its category: one
        // finding that credits both and keeps what each of them wrote.
        Case{"OneProblemFoundByTwoReviewers",
             {{"zara", findings_reply({item(10, "high", "security", "SQL injection in the query")})},
              {"maya", findings_reply({item(11, "medium", "security", "Query built from request text",
                                            {"total = run(query, params)"})})}},
             std::nullopt, {"app.py:10 (zara, maya) SQL injection in the query"}, {}, {}, std::nullopt,
             {"[zelvo] consolidate  2 raw finding(s) \u2192 grouping...", "[zelvo] consolidate  1 group(s)",
              "Also raised by maya (security, line 11): Query built from request text",
              "Also suggested by maya (line 11): Query built from request text fix maya's code replacement for "
              "line 11 is not carried over: a finding carries one replacement."}},
        Case{"InsertionWithCountZero",
             {{"kai", findings_reply({item(12, "low", "performance", "Log each item", {"log(x)"}, 0)})}},
             std::nullopt, {"app.py:12 (kai) Log each item | code: log(x)"}},
        Case{"RejectedItemIsReported",
             {{"zara", findings_reply({item(10, "high", "security", "SQL injection in the query"),
                                       with(item(13, "low", "security", "Line as text"), "line_number", "13")})},
              {"maya", findings_reply({item(11, "low", "code-quality", "Name totl is unclear")})}},
             std::nullopt,
             {"app.py:10 (zara) SQL injection in the query", "app.py:11 (maya) Name totl is unclear"},
             {}, {}, std::nullopt,
             {"[zelvo] consolidate  agent=zara  findings[1] at \"app.py\" rejected: line_number must be a whole number of at "
              "least 1, not '13' \u2014 skipping"}},
        Case{"NonTextPathIsRejectedNotFatal",
             {{"kai", findings_reply({with(item(3, "low", "performance", "Odd path"), "file_path", 7),
                                      item(12, "medium", "performance", "Quadratic loop")})}},
             std::nullopt, {"app.py:12 (kai) Quadratic loop"}, {}, {}, std::nullopt,
             {"[zelvo] consolidate  agent=kai  findings[0] rejected: file_path must be a text, not 7"}},
        // A verdict of the first run must not judge the second run's finding
        // that now has its index.
        Case{"StaleVerdictAfterARerun",
             {{"kai", findings_reply({item(12, "medium", "performance", "Quadratic loop",
                                           {"for x in set(items): check(x)"})})}},
             std::nullopt, {"app.py:12 (kai) Quadratic loop | code: for x in set(items): check(x)"},
             {{12, R"({"verdict": "reject_finding", "reason": "Bounded."})"}},
             {{"zara", findings_reply({item(10, "high", "security", "SQL injection in the query",
                                            {"total = run(query, params)"})})}},
             std::vector<std::string>{"app.py:10 (zara) SQL injection in the query | code: total = run(query, params)"},
             {}, {"missing verdict for finding 0"}},
        // The reviewer put the fix of line 11 on line 10; Vex moves it.
        Case{"CorrectedAnchorComparesWithItsNewLine",
             {{"kai", findings_reply({item(10, "medium", "code-quality", "totl is a typo of total",
                                           {"total = price * count"})})}},
             std::nullopt, {"app.py:10 (kai) totl is a typo of total | code: total = price * count"},
             {{10, R"({"verdict": "apply", "reason": "Belongs on line 11.",)"
                   R"( "corrected_anchor": {"line": 11, "replacement_line_count": 1}})"}},
             {}, std::vector<std::string>{"app.py:11 (kai) totl is a typo of total | code: total = price * count"}},
        Case{"FencedVerdictIsRead", three_concerns(), std::nullopt, kThreeListed,
             {{12, "```json\n{\"verdict\": \"reject_finding\", \"reason\": \"The list is short.\"}\n```\n"}},
             {}, std::vector<std::string>(kThreeListed.begin(), kThreeListed.begin() + 2), {},
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo::e2e
