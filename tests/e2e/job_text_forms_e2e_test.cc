// The text form of every job a fork reads, read the way the host's reader
// reads it (every line cut after 2,000 characters, at most 2,000 lines a
// call, a page of more than 40,000 bytes as shown refused), line 1 alone
// first and then in the pages that it names, and taken apart as a fork
// does (only the lines with the token of line 1 are headings), after a real
// prepare and a real classify-and-build-vex-jobs on a change of long and
// wide lines. (Outside text made to pass for a job's own lines is a column
// of the table in outside_text_lines_e2e_test.cc.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "base/value.h"
#include "e2e_support.h"

namespace zelvo::e2e {
namespace {

using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

TEST(JobTextForms, EveryJobIsReadWholeInThePagesItsFirstLineNames) {
  const auto& [root, repo, home] = RepoWithOneCommit("job_text_forms", "src/main.c", "int main(int argc, char** argv) {\n  return 0;\n}\n");
  // Something to find at the end of a line past the reader's cut, and a
  // file of wide lines.
  const std::string long_line = "  char buf[8]; const char* s = \"" + std::string(2100, 'q') + "\"; strcpy(buf, argv[1]);";
  write_file(repo + "/src/main.c", "int main(int argc, char** argv) {\n" + long_line + "\n  return 0;\n}\n");
  std::string wide;
  for (int l = 0; l < 150; ++l) wide += words(880, "wide" + std::to_string(l)) + "\n";
  write_file(repo + "/src/wide.txt", wide);
  zelvo::testing::run_git(repo, {"add", "-A"});
  const std::string criterion = words(3000, "criterion");
  write_file(root / "intent.md", "# Change\n\n## Acceptance Criteria\n- " + criterion + "\n");

  const std::string jobs = "review/jobs";
  const auto prepared = desk_review_in(repo, home, {"prepare", "--jobs-dir", jobs, "--intent-file", root / "intent.md"});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.out << prepared.err;
  const Value manifest = base::json_loads(read_file(repo + "/" + jobs + "/manifest.json"));
  ASSERT_FALSE(manifest["agents"].empty());
  // A reviewer's long issue with a code replacement: a Vex job follows.
  const std::string issue = words(3000, "overflow");
  const Value finding{{"file_path", "src/main.c"}, {"line_number", 2},          {"severity", "high"},
                      {"issue", issue},            {"suggestion", "Use strncpy"}, {"confidence", 0.9},
                      {"category", "security"},    {"code_replacement", Value::array({"  snprintf(buf, 8, \"%s\", argv[1]);"})},
                      {"replacement_line_count", 1}};
  write_file(repo + "/" + manifest["agents"][0]["output_file"].get<std::string>(),
             "{\"status\": \"findings\", \"findings\": [" + base::json_dumps_line(finding) + "]}");
  const auto classified = desk_review_in(repo, home, {"classify-and-build-vex-jobs", "--jobs-dir", jobs});
  ASSERT_EQ(classified.exit_code, 0) << classified.out << classified.err;
  const Value vex_manifest = base::json_loads(read_file(repo + "/" + jobs + "/vex_jobs/manifest.json"));
  ASSERT_EQ(vex_manifest["jobs"].size(), 1u) << classified.err;

  // Each job: its JSON file, and the path its reply goes to.
  std::vector<std::pair<std::string, std::string>> all;
  for (const Value& entry : manifest["agents"]) {
    all.emplace_back(entry["job_file"].get<std::string>(), entry["output_file"].get<std::string>());
  }
  const Value drift = base::json_loads(read_file(repo + "/" + jobs + "/drift_job.json"));
  all.emplace_back(jobs + "/drift_job.json", drift["output_file"].get<std::string>());
  for (const Value& entry : vex_manifest["jobs"]) {
    all.emplace_back(entry["job_file"].get<std::string>(), entry["output_file"].get<std::string>());
  }

  std::size_t with_long_line = 0, with_wide_lines = 0, with_issue = 0, with_criterion = 0;
  for (const auto& [json_file, reply_path] : all) {
    SCOPED_TRACE(json_file);
    const std::string json_path = repo + "/" + json_file;
    const ForkView view = read_as_fork(json_path.substr(0, json_path.size() - 5) + ".txt");
    const std::string& text = view.text;
    const Value content = base::json_loads(read_file(json_path));
    // The sections hold the JSON job's texts, as they are.
    EXPECT_EQ(view.sections.at("ROLE"), content["system_prompt"].get<std::string>());
    EXPECT_EQ(view.sections.at("TASK"), content["user_prompt"].get<std::string>());
    if (content.contains("diff_text")) {
      EXPECT_EQ(view.sections.at("CHANGE TO REVIEW"), content["diff_text"].get<std::string>());
    }
    EXPECT_EQ(view.reply_path, reply_path);
    with_long_line += text.find(long_line) != std::string::npos;
    with_wide_lines += text.find(wide.substr(0, wide.size() - 1)) != std::string::npos ||
                       text.find(words(880, "wide149")) != std::string::npos;
    with_issue += text.find("Issue:\n\u2502 " + issue + "\n") != std::string::npos;
    with_criterion += text.find(criterion) != std::string::npos;
  }
  // Each reached the jobs it belongs in: the change every reviewer and the
  // drift check, the file around the finding its Vex job.
  const std::size_t reviewers = manifest["agents"].size();
  EXPECT_EQ(with_long_line, reviewers + 2);
  EXPECT_EQ(with_wide_lines, reviewers + 1);
  EXPECT_EQ(with_issue, 1u);
  EXPECT_EQ(with_criterion, 1u);
}

}  // namespace
}  // namespace zelvo::e2e
