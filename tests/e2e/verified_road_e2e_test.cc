// The verified road of a local review, run as the host runs it: the built
// desk_review in a real repository, phase by phase, with the forks' replies,
// the drift reply and the Vex verdicts written as canned files between the
// phases.
#include <gtest/gtest.h>

#include <filesystem>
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

const std::string kReviewJobs = "review/jobs";  // relative: every phase runs in the repository

// Whether the orchestrator quotes `text`: the host acts on the words the
// programs print, so each one it is told to look for must be there.
bool orchestrator_quotes(const std::string& text) {
  static const std::string orchestrator = read_file(zelvo::testing::source_dir() + "/src/skill/orchestrator.md");
  return orchestrator.find(text) != std::string::npos;
}

std::string finding_item(int line, const std::string& severity, const std::string& issue, bool with_code) {
  Value item = {{"file_path", "app.py"},   {"line_number", line},    {"severity", severity},
                {"issue", issue},          {"suggestion", "Fix it"}, {"confidence", 0.9},
                {"category", "code-quality"}};
  if (with_code) {
    item["code_replacement"] = Value::array({"print('fixed " + std::to_string(line) + "')"});
    item["replacement_line_count"] = 1;
  }
  return base::json_dumps_line(item);
}

class VerifiedRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_);
    fs::create_directories(home_);
    init_repo_with_commit(repo_);
    std::string text = "print('hello')\n";
    for (int i = 2; i <= 20; ++i) text += "print('line " + std::to_string(i) + "')\n";
    write_file(repo_ + "/app.py", text);
    write_file(intent_, "# Intent\n## Acceptance Criteria\n- AC-1 every line is printed\n");
  }

  base::ProcessResult desk_review(const std::vector<std::string>& args) { return desk_review_in(repo_, home_, args); }
  std::string in_repo(const std::string& relative) const { return repo_ + "/" + relative; }

  // prepare, then the reviewer forks' and the drift fork's replies.
  void prepare_and_reply() {
    const auto prepared = desk_review({"prepare", "--base", "main", "--jobs-dir", kReviewJobs, "--intent-file", intent_});
    ASSERT_EQ(prepared.exit_code, 0) << prepared.out << prepared.err;
    const Value manifest = base::json_loads(read_file(in_repo(kReviewJobs + "/manifest.json")));
    ASSERT_EQ(manifest["agents"].size(), 4u);
    for (const Value& entry : manifest["agents"]) {
      const std::string agent = entry["agent"].get<std::string>();
      std::string reply;
      if (agent == "leo") {
        reply = "```json\n{\"status\": \"findings\", \"findings\": [" +
                finding_item(3, "high", "Line three prints the wrong text", true) + ", " +
                finding_item(9, "medium", "Line nine is off by one", true) + "]}\n```\n";
      } else if (agent == "zara") {
        reply = "{\"status\": \"findings\", \"findings\": [" + finding_item(16, "low", "Last line lacks a comment", false) +
                "]}";
      } else if (agent == "kai") {
        reply = R"({"status": "clean", "summary": "Nothing slow here.", "confidence": 0.9})";
      } else {
        continue;  // maya's fork wrote nothing
      }
      const std::string output_file = entry["output_file"].get<std::string>();
      ASSERT_EQ(output_file, kReviewJobs + "/" + agent + "_output.json");
      write_file(in_repo(output_file), reply);
    }
    const Value drift_job = base::json_loads(read_file(in_repo(kReviewJobs + "/drift_job.json")));
    write_file(in_repo(drift_job["output_file"].get<std::string>()),
               R"({"intent_quality": "strong", "intent_quality_coaching": "", "na": false, "drift_score": 0.0,)"
               R"( "per_ac": [{"ac_id": "AC-1", "verdict": "aligned", "evidence": "app.py:10"}],)"
               R"( "summary": "Every line is printed."})");
  }

  TempDir root_{"verified_road"};
  std::string repo_ = root_ / "repo";
  std::string home_ = root_ / "home";
  std::string intent_ = root_ / "intent.md";
};

TEST_F(VerifiedRoad, FromPrepareToTheVerifiedListing) {
  prepare_and_reply();

  // Phase 3a.
  const auto classified = desk_review({"classify-and-build-vex-jobs", "--jobs-dir", kReviewJobs});
  ASSERT_EQ(classified.exit_code, 0) << classified.out << classified.err;
  EXPECT_EQ(classified.err, "");
  const std::vector<std::string_view> lines = base::split_lines(classified.out);
  ASSERT_GE(lines.size(), 2u);  // the last one names the listing file
  EXPECT_TRUE(std::regex_match(std::string(lines[lines.size() - 2]),
                               std::regex("\xf0\x9f\x94\xa7 \\[pipeline\\] INFO \\(cmd_classify_and_build_vex_jobs.cc:"
                                          "cmd_classify_and_build_vex_jobs:\\d+\\) \\[zelvo\\] classify-and-build-"
                                          "vex-jobs  findings=3  vex_jobs=2  skipped=0")))
      << classified.out;
  EXPECT_NE(classified.out.find("no output for agent=maya"), std::string::npos);
  // The orchestrator decides on Nova by counting these lines: one per reply
  // whose status is "findings" (leo's and zara's).
  std::size_t findings_replies = 0;
  for (const std::string_view line : lines) {
    if (line.find(" finding(s) parsed") != std::string_view::npos) ++findings_replies;
  }
  EXPECT_EQ(findings_replies, 2u) << classified.out;

  const Value snapshot = base::json_loads(read_file(in_repo(kReviewJobs + "/consolidated_findings_snapshot.json")));
  ASSERT_EQ(snapshot.size(), 3u);
  const Value vex_manifest = base::json_loads(read_file(in_repo(kReviewJobs + "/vex_jobs/manifest.json")));
  EXPECT_EQ(vex_manifest["skipped_indices"], Value::array());
  ASSERT_EQ(vex_manifest["jobs"].size(), 2u);
  for (const Value& entry : vex_manifest["jobs"]) {
    const std::int64_t i = entry["finding_index"].get<std::int64_t>();
    const std::string n = std::to_string(i);
    EXPECT_EQ(entry["job_file"], kReviewJobs + "/vex_jobs/vex_job_" + n + ".json");
    EXPECT_EQ(entry["output_file"], kReviewJobs + "/vex_jobs/vex_verdict_" + n + ".json");
    const Value job = base::json_loads(read_file(in_repo(entry["job_file"].get<std::string>())));
    EXPECT_EQ(job["finding_index"], i);
    EXPECT_EQ(job["output_file_path"], entry["output_file"]);
    // The Vex prompt carries the finding and the file's real lines.
    const Value& f = snapshot[static_cast<std::size_t>(i)];
    EXPECT_NE(job["user_prompt"].get<std::string>().find(f["issue"].get<std::string>()), std::string::npos);
    EXPECT_NE(job["user_prompt"].get<std::string>().find("print('line 9')"), std::string::npos);
    EXPECT_FALSE(job["system_prompt"].get<std::string>().empty());

    // Phase 3b: the Vex forks' verdicts.
    const std::int64_t line = f["line_number"].get<std::int64_t>();
    const std::string verdict =
        line == 3 ? R"({"verdict": "reject_finding", "reason": "The text is right."})"
                  : R"({"verdict": "apply", "reason": "Belongs one line lower.",)"
                    R"( "corrected_anchor": {"line": 10, "replacement_line_count": 1}})";
    write_file(in_repo(entry["output_file"].get<std::string>()), verdict);
  }

  // Phase 3c.
  const auto finished = desk_review({"apply-verdicts-and-finalize", "--jobs-dir", kReviewJobs, "--platform", "bitbucket"});
  ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  EXPECT_EQ(finished.err, "");
  const std::string& out = finished.out;
  EXPECT_NE(out.find("FINDINGS \u2014 2 total  [platform=bitbucket]"), std::string::npos) << out;
  EXPECT_EQ(out.find("Line three prints the wrong text"), std::string::npos) << out;  // rejected
  // ... and named, with Vex's reason.
  const std::int64_t rejected = snapshot[0]["line_number"] == 3 ? 0 : 1;
  const std::string rejection = "[zelvo] apply-verdicts  Vex rejected finding " + std::to_string(rejected) +
                                " at app.py:3 (leo): The text is right.\n";
  EXPECT_NE(out.find(rejection), std::string::npos) << out;
  EXPECT_TRUE(orchestrator_quotes("Vex rejected finding "));
  EXPECT_EQ(out.find("unverified"), std::string::npos) << out;  // the one replacement left was applied
  EXPECT_NE(out.find("[1] MEDIUM \u2014 app.py:10  (leo)"), std::string::npos) << out;  // moved by its anchor
  EXPECT_NE(out.find("api_params: {\"inline\": {\"path\": \"app.py\", \"to\": 10}}"), std::string::npos) << out;
  EXPECT_NE(out.find("[2] LOW \u2014 app.py:16  (zara)"), std::string::npos) << out;
  // The drift block comes after the listing.
  const std::size_t drift = out.find("Intent drift: 1/1 criteria aligned");
  ASSERT_NE(drift, std::string::npos) << out;
  EXPECT_GT(drift, out.find("app.py:16  (zara)"));
  EXPECT_NE(out.find("AC-1  aligned \u2014 app.py:10"), std::string::npos) << out;

  // Phase 3c writes nothing but its listing file, so it can run again.
  const auto again = desk_review({"apply-verdicts-and-finalize", "--jobs-dir", kReviewJobs, "--platform", "bitbucket"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(std::regex_replace(again.out, std::regex(":\\d+\\) "), ":N) "),
            std::regex_replace(out, std::regex(":\\d+\\) "), ":N) "));
}

TEST_F(VerifiedRoad, FindingsBeyondTheCapPassThroughUnverified) {
  prepare_and_reply();
  const auto classified =
      desk_review({"classify-and-build-vex-jobs", "--jobs-dir", kReviewJobs, "--max-vex-forks", "1"});
  ASSERT_EQ(classified.exit_code, 0) << classified.err;
  EXPECT_EQ(classified.err,
            "warning: max_vex_forks=1 cap reached; 1 finding(s) will pass through without Vex verification.\n");
  EXPECT_NE(classified.out.find("findings=3  vex_jobs=1  skipped=1"), std::string::npos) << classified.out;

  // No fork ran: Phase 3c reports the missing verdict and the bypass, and
  // lists all three findings unchanged.
  const auto finished = desk_review({"apply-verdicts-and-finalize", "--jobs-dir", kReviewJobs});
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.out.find("[zelvo] apply-verdicts  1 finding(s) bypassed Vex due to --max-vex-forks cap"),
            std::string::npos);
  EXPECT_NE(finished.out.find("[zelvo] apply-verdicts  missing verdict for finding 0 at " + kReviewJobs +
                              "/vex_jobs/vex_verdict_0.json \u2014 passthrough"),
            std::string::npos)
      << finished.out;
  EXPECT_NE(finished.out.find("FINDINGS \u2014 3 total  [platform=github]"), std::string::npos);
  // Each of the two replacements shown says why Vex did not check it.
  for (const std::string mark : {"Vex job 0 wrote no verdict file",
                                  "it lay beyond the --max-vex-forks cap, so no Vex job was made for it"}) {
    EXPECT_EQ(count_of(finished.out, "Vex:        unverified \u2014 " + mark + "\n"), 1u)
        << mark << "\n" << finished.out;
  }
  EXPECT_TRUE(orchestrator_quotes("`     Vex:        unverified \u2014 `"));
  EXPECT_TRUE(orchestrator_quotes("beyond the --max-vex-forks cap"));
}

// The unverified road says once that Vex checked nothing; a verdict that
// says nothing leaves its replacement marked.
TEST_F(VerifiedRoad, TheUnverifiedRoadSaysItOnceAndANullVerdictChecksNothing) {
  prepare_and_reply();
  const auto consolidated = desk_review({"consolidate", "--jobs-dir", kReviewJobs});
  ASSERT_EQ(consolidated.exit_code, 0) << consolidated.err;
  const std::string once = "Code replacements below are unverified";
  const std::size_t at = consolidated.out.find(once);
  EXPECT_NE(at, std::string::npos) << consolidated.out;
  EXPECT_EQ(consolidated.out.find(once, at + 1), std::string::npos) << consolidated.out;
  EXPECT_EQ(consolidated.out.find("Vex:"), std::string::npos) << consolidated.out;
  EXPECT_TRUE(orchestrator_quotes(once));

  const auto classified = desk_review({"classify-and-build-vex-jobs", "--jobs-dir", kReviewJobs});
  ASSERT_EQ(classified.exit_code, 0) << classified.err;
  const Value vex_manifest = base::json_loads(read_file(in_repo(kReviewJobs + "/vex_jobs/manifest.json")));
  for (const Value& entry : vex_manifest["jobs"]) write_file(in_repo(entry["output_file"].get<std::string>()), "null");
  const auto finished = desk_review({"apply-verdicts-and-finalize", "--jobs-dir", kReviewJobs});
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(finished.out.find(once), std::string::npos) << finished.out;
  for (const Value& entry : vex_manifest["jobs"]) {
    EXPECT_NE(finished.out.find("Vex:        unverified \u2014 the verdict of Vex job " +
                                std::to_string(entry["finding_index"].get<std::int64_t>()) + " is null\n"),
              std::string::npos)
        << finished.out;
  }
  EXPECT_TRUE(orchestrator_quotes("`is null`"));
}

TEST_F(VerifiedRoad, InputErrorsOfPhase3aAndMissingInputsOfPhase3c) {
  // Before prepare: the diff map is missing.
  auto r = desk_review({"classify-and-build-vex-jobs", "--jobs-dir", kReviewJobs});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: missing prepare artifacts at " + kReviewJobs +
                       "/diff_by_file.json \u2014 run Phase 1 (prepare) first.\n");
  r = desk_review({"classify-and-build-vex-jobs", "--jobs-dir", kReviewJobs, "--max-vex-forks", "0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: --max-vex-forks must be \u2265 1 (got 0)\n");
  EXPECT_FALSE(fs::exists(in_repo(kReviewJobs)));

  r = desk_review({"apply-verdicts-and-finalize", "--jobs-dir", kReviewJobs});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("[zelvo] apply-verdicts  snapshot not found: " + kReviewJobs +
                       "/consolidated_findings_snapshot.json (did you run classify-and-build-vex-jobs first?)"),
            std::string::npos)
      << r.out;
}

// Counts and lines near 2^63 from a reply and from the verdicts pass
// through every phase without overflow (the sanitizer build aborts on any):
// the Vex prompt caps the replaced lines at the file's end, the orphan
// guard drops a replacement that runs past it, a corrected anchor too far
// away is dropped, and the listing's range end saturates.
TEST_F(VerifiedRoad, HugeCountsAndLinesStayInRange) {
  prepare_and_reply();
  const std::string max = "9223372036854775807";
  const auto item = [&](const std::string& line, bool with_code) {
    return "{\"file_path\": \"app.py\", \"line_number\": " + line +
           ", \"severity\": \"high\", \"issue\": \"Issue at " + line +
           "\", \"suggestion\": \"Fix it\", \"confidence\": 0.9, \"category\": \"code-quality\"" +
           (with_code ? ", \"code_replacement\": [\"x = 1\"]" : "") + ", \"replacement_line_count\": " + max + "}";
  };
  write_file(in_repo(kReviewJobs + "/leo_output.json"), "{\"status\": \"findings\", \"findings\": [" + item("3", true) +
                                                       ", " + item("12", true) + ", " + item(max, true) + ", " +
                                                       item("18", false) + "]}");
  write_file(in_repo(kReviewJobs + "/zara_output.json"), R"({"status": "clean", "summary": "ok", "confidence": 0.9})");

  const auto classified = desk_review({"classify-and-build-vex-jobs", "--jobs-dir", kReviewJobs});
  ASSERT_EQ(classified.exit_code, 0) << classified.out << classified.err;
  const Value snapshot = base::json_loads(read_file(in_repo(kReviewJobs + "/consolidated_findings_snapshot.json")));
  const Value vex_manifest = base::json_loads(read_file(in_repo(kReviewJobs + "/vex_jobs/manifest.json")));
  ASSERT_EQ(vex_manifest["jobs"].size(), 3u);
  for (const Value& entry : vex_manifest["jobs"]) {
    const Value& f = snapshot[entry["finding_index"].get<std::size_t>()];
    const std::int64_t line = f["line_number"].get<std::int64_t>();
    const Value job = base::json_loads(read_file(in_repo(entry["job_file"].get<std::string>())));
    const std::string prompt = job["user_prompt"].get<std::string>();
    std::string verdict;
    if (line == 3) {
      // The replaced lines end at the file's last line.
      EXPECT_NE(prompt.find("Lines that would be replaced:\n 3 | print('line 3')"), std::string::npos) << prompt;
      EXPECT_NE(prompt.find("20 | print('line 20')\n\nFile excerpt"), std::string::npos) << prompt;
      verdict = R"({"verdict": "apply", "reason": "r", "corrected_anchor": {"line": 4, "replacement_line_count": )" +
                max + "}}";
    } else if (line == 12) {
      verdict = R"({"verdict": "apply", "reason": "r", "corrected_anchor": {"line": )" + max +
                R"(, "replacement_line_count": )" + max + "}}";
    } else {
      EXPECT_NE(prompt.find("The reported line is outside the file, which has 20 lines."), std::string::npos);
      verdict = R"({"verdict": "drop_cr_keep_prose", "reason": "r", "corrected_anchor": {"line": -)" + max +
                R"(, "replacement_line_count": 1}})";
    }
    write_file(in_repo(entry["output_file"].get<std::string>()), verdict);
  }

  const auto finished = desk_review({"apply-verdicts-and-finalize", "--jobs-dir", kReviewJobs});
  ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  const std::string& out = finished.out;
  // Moved to line 4 by its anchor; its replacement ran past the file's end
  // and was dropped, so it is a one-line finding without code.
  EXPECT_NE(out.find("HIGH \u2014 app.py:4  (leo)"), std::string::npos) << out;
  // The anchor 2^63 lines away was dropped; the replacement ran past the end.
  EXPECT_NE(out.find("HIGH \u2014 app.py:12  (leo)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Code ("), std::string::npos) << out;
  // Without code the count stays, and the range end saturates.
  EXPECT_NE(out.find("start_line=18  end_line=" + max), std::string::npos) << out;
}

}  // namespace
}  // namespace zelvo::e2e
