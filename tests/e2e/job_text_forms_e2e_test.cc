// The text form of every job a fork reads, read the way the host's reader
// reads it (every line cut after 2,000 characters, at most 2,000 lines a
// call, a page of more than 40,000 bytes as shown refused), in the pages
// that its line 1 names, after a real prepare and a real
// classify-and-build-vex-jobs on a change of long and wide lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "e2e_support.h"

namespace zelvo::e2e {
namespace {

using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

const std::string kMark = "\u21aa";

// Reads the text form at `path` as a fork told to follow its line 1 does,
// and checks what it meets; returns the text it saw with every continued
// line joined again.
std::string read_as_fork(const std::string& path) {
  const std::vector<std::string> file = lf_lines(read_file(path));
  std::smatch m;
  const std::regex first("^This job has (\\d+) lines; read all of them in pages of (\\d+) lines");
  EXPECT_TRUE(std::regex_search(file.front(), m, first)) << file.front();
  if (m.empty()) return "";
  const std::size_t count = std::stoul(m[1]);
  const std::size_t page = std::stoul(m[2]);
  EXPECT_EQ(count, file.size());
  EXPECT_LE(page, 2000u);
  std::vector<std::string> seen;
  for (std::size_t offset = 1; offset <= count; offset += page) {
    const auto call = read_call(file, offset, page);
    EXPECT_TRUE(call) << "page at line " << offset << " of " << page << " lines refused";
    if (!call) return "";
    for (const std::string& shown : *call) seen.push_back(shown.substr(shown.find('\t') + 1));
  }
  EXPECT_EQ(seen.back(), "=== END OF JOB ===");
  std::string text;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(base::code_point_count(seen[i]), 1000u) << path << ":" << i + 1;
    if (i != 0 && seen[i].starts_with(kMark)) {
      text += seen[i].substr(kMark.size());
    } else {
      if (i != 0) text += '\n';
      text += seen[i];
    }
  }
  return text;
}

std::string words(std::size_t chars, const std::string& word) {
  std::string out;
  while (out.size() < chars) out += " " + word;
  return out.substr(1, chars);
}

TEST(JobTextForms, EveryJobIsReadWholeInThePagesItsFirstLineNames) {
  TempDir root("job_text_forms");
  const std::string repo = root / "repo";
  const std::string home = root / "home";
  std::filesystem::create_directories(repo);
  std::filesystem::create_directories(home);
  zelvo::testing::run_git(repo, {"init", "-q", "-b", "main"});
  write_file(repo + "/src/main.c", "int main(int argc, char** argv) {\n  return 0;\n}\n");
  zelvo::testing::run_git(repo, {"add", "-A"});
  zelvo::testing::run_git(repo, {"commit", "-q", "-m", "base"});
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
    const std::string text = read_as_fork(json_path.substr(0, json_path.size() - 5) + ".txt");
    const Value content = base::json_loads(read_file(json_path));
    for (const char* key : {"system_prompt", "user_prompt", "diff_text"}) {
      if (content.contains(key)) {
        EXPECT_NE(text.find(content[key].get<std::string>()), std::string::npos) << key;
      }
    }
    EXPECT_NE(text.find("\n" + reply_path + "\n"), std::string::npos);
    with_long_line += text.find(long_line) != std::string::npos;
    with_wide_lines += text.find(wide.substr(0, wide.size() - 1)) != std::string::npos ||
                       text.find(words(880, "wide149")) != std::string::npos;
    with_issue += text.find("Issue: " + issue + "\n") != std::string::npos;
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
