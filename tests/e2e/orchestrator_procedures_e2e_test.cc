// The orchestrator's procedures followed as the host follows them, on real
// jobs of the built desk_review in a real repository: each fork prompt, its
// placeholders filled in, leads its fork through the whole of its job, and
// the procedure of reviewing a change in parts, its measuring command run
// as written, gives parts that each fit and together cover every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "e2e_support.h"

// A namespace of its own: the test files are compiled together in batches.
namespace zelvo::e2e::orchestrator_procedures {
namespace {

using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

std::string orchestrator() { return read_file(zelvo::testing::source_dir() + "/src/skill/orchestrator.md"); }

// The orchestrator's fork prompts: its quoted blocks, each one text with
// its line breaks read as spaces, as the host passes it on.
std::vector<std::string> fork_prompts() {
  std::vector<std::string> prompts;
  bool in_block = false;
  for (const std::string& line : lf_lines(orchestrator())) {
    if (line.starts_with("> ")) {
      if (!in_block) prompts.emplace_back();
      prompts.back() += (in_block ? " " : "") + line.substr(2);
    }
    in_block = line.starts_with("> ");
  }
  return prompts;
}

// The text between `open` and the next `close` after it in `text`; empty
// when there is none.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const std::size_t at = text.find(open);
  if (at == std::string::npos) return "";
  const std::size_t from = at + open.size();
  const std::size_t to = text.find(close, from);
  return to == std::string::npos ? "" : text.substr(from, to - from);
}

std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [placeholder, value] : values) {
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), value);
  }
  return text;
}

// What a fork that does as `prompt` says reads of its job: the file the
// prompt names, read with the host's Read tool in the pages its line 1
// names until the end line the prompt names, the lines that the prompt
// says go on from the line before joined to it. Checks that the fork can.
struct Read {
  std::string job;   // the file the prompt sends the fork to
  std::string text;  // what it read, continued lines joined
};

Read read_as_prompt_says(const std::string& prompt, const std::string& repo) {
  Read read;
  read.job = between(prompt, "read your job, `", "`");
  // The end line as the prompt gives it, its token still to be learnt.
  const std::string end_form = between(prompt, "until you have read its last line, `", "`");
  const std::string mark = between(prompt, "A line that begins with `", "`");
  // The page size as line 1 gives it, in the words the prompt quotes.
  const std::string pages = between(prompt, "(\"", "\")");
  EXPECT_NE(pages.find("<K>"), std::string::npos) << prompt;
  EXPECT_NE(end_form.find("<token>"), std::string::npos) << prompt;
  EXPECT_FALSE(read.job.empty() || mark.empty()) << prompt;
  if (pages.find("<K>") == std::string::npos || end_form.find("<token>") == std::string::npos || read.job.empty() ||
      mark.empty()) {
    return read;
  }

  // Line 1 alone first, as the prompt says: its page size and its token.
  const std::vector<std::string> file = lf_lines(read_file(repo + "/" + read.job));
  const auto first = read_call(file, 1, 1);
  EXPECT_TRUE(first && first->size() == 1) << read.job << ": line 1 alone is refused";
  if (!first || first->size() != 1) return read;
  const std::string line1 = first->front().substr(first->front().find('\t') + 1);
  std::smatch m;
  const std::regex page_size(std::regex_replace(pages, std::regex("<K>"), "(\\d+)"));
  EXPECT_TRUE(std::regex_search(line1, m, page_size)) << read.job << ": " << line1;
  if (m.empty()) return read;
  const std::size_t k = std::stoul(m[1]);
  const std::size_t token_at = end_form.find("<token>");
  const std::string end_before = end_form.substr(0, token_at);
  const std::string end_after = end_form.substr(token_at + 7);
  const std::string token = between(line1, end_before, end_after);
  EXPECT_FALSE(token.empty()) << read.job << ": line 1 names no end line of the prompt's form: " << line1;
  if (token.empty()) return read;
  const std::string end_line = end_before + token + end_after;
  std::vector<std::string> seen;
  for (std::size_t offset = 1; seen.empty() || seen.back() != end_line; offset += k) {
    const auto call = read_call(file, offset, k);
    EXPECT_TRUE(call && !call->empty()) << read.job << ": the page at line " << offset << " is refused or empty";
    if (!call || call->empty()) return read;
    for (const std::string& shown : *call) {
      if (!seen.empty() && seen.back() == end_line) break;
      seen.push_back(shown.substr(shown.find('\t') + 1));
    }
  }
  EXPECT_EQ(seen.size(), file.size() - (file.back().empty() ? 1 : 0)) << read.job << ": the end line is its last";
  const std::vector<std::string> lines = joined_continuations(seen, mark);
  for (std::size_t i = 0; i < lines.size(); ++i) read.text += (i == 0 ? "" : "\n") + lines[i];
  return read;
}

TEST(OrchestratorProcedures, EachForkPromptLeadsItsForkThroughTheWholeOfItsJob) {
  const auto& [root, repo, home] = RepoWithOneCommit("fork_prompts", "src/main.c", "int main(void) {\n  return 0;\n}\n");
  // A line past the Read tool's cut, and more lines than one page holds.
  std::string text = "int main(void) {\n  const char* s = \"" + std::string(2500, 'q') + "\";\n";
  for (int l = 0; l < 300; ++l) text += "  /* " + words(300, "wide" + std::to_string(l)) + " */\n";
  write_file(repo + "/src/main.c", text + "  return 0;\n}\n");
  write_file(root / "intent.md", "# Change\n\n## Acceptance Criteria\n- " + words(3000, "criterion") + "\n");

  const std::string jobs = "review/jobs";
  const auto prepared = desk_review_in(repo, home, {"prepare", "--jobs-dir", jobs, "--intent-file", root / "intent.md"});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  const Value manifest = base::json_loads(read_file(repo + "/" + jobs + "/manifest.json"));
  ASSERT_FALSE(manifest["agents"].empty());
  const Value finding{{"file_path", "src/main.c"}, {"line_number", 2},         {"severity", "high"},
                      {"issue", words(2500, "issue")}, {"suggestion", "Shorten"}, {"confidence", 0.9},
                      {"category", "security"},     {"code_replacement", Value::array({"  const char* s = \"q\";"})},
                      {"replacement_line_count", 1}};
  write_file(repo + "/" + manifest["agents"][0]["output_file"].get<std::string>(),
             "{\"status\": \"findings\", \"findings\": [" + base::json_dumps_line(finding) + "]}");
  const auto classified = desk_review_in(repo, home, {"classify-and-build-vex-jobs", "--jobs-dir", jobs});
  ASSERT_EQ(classified.exit_code, 0) << classified.err;
  const Value vex_manifest = base::json_loads(read_file(repo + "/" + jobs + "/vex_jobs/manifest.json"));
  ASSERT_EQ(vex_manifest["jobs"].size(), 1u);

  // Each job as the orchestrator has the host fill in its fork's prompt:
  // the prompt's placeholders, and the JSON job the commands wrote for it.
  struct Job {
    std::map<std::string, std::string> values;
    std::string json_file;
    std::string output_file;
  };
  std::vector<Job> reviewer_jobs, drift_jobs, vex_jobs;
  for (const Value& entry : manifest["agents"]) {
    const std::string output = entry["output_file"].get<std::string>();
    reviewer_jobs.push_back({{{"<agent>", entry["agent"].get<std::string>()}, {"<output_file>", output}},
                             entry["job_file"].get<std::string>(), output});
  }
  const Value drift = base::json_loads(read_file(repo + "/" + jobs + "/drift_job.json"));
  drift_jobs.push_back({{}, jobs + "/drift_job.json", drift["output_file"].get<std::string>()});
  for (const Value& entry : vex_manifest["jobs"]) {
    const std::string output = entry["output_file"].get<std::string>();
    vex_jobs.push_back({{{"<i>", std::to_string(entry["finding_index"].get<std::int64_t>())}, {"<output_file>", output}},
                        entry["job_file"].get<std::string>(), output});
  }

  std::size_t prompts_with_a_job = 0;
  for (const std::string& prompt : fork_prompts()) {
    if (prompt.find("read your job, `") == std::string::npos) continue;  // Nova reads the replies
    ++prompts_with_a_job;
    const std::vector<Job>& its_jobs = prompt.find("<agent>") != std::string::npos ? reviewer_jobs
                                       : prompt.find("<i>") != std::string::npos   ? vex_jobs
                                                                                   : drift_jobs;
    for (Job job : its_jobs) {
      job.values.insert({{"<jobs dir>", jobs}, {"<skill dir>", "skill"}});
      const std::string told = filled(prompt, job.values);
      SCOPED_TRACE(told);
      const Read read = read_as_prompt_says(told, repo);
      // The text form beside the JSON job, every text of the job in it,
      // and the file its reply goes to.
      EXPECT_EQ(read.job, job.json_file.substr(0, job.json_file.size() - 5) + ".txt");
      const Value content = base::json_loads(read_file(repo + "/" + job.json_file));
      for (const char* key : {"system_prompt", "user_prompt", "diff_text"}) {
        if (content.contains(key)) {
          EXPECT_NE(read.text.find(content[key].get<std::string>()), std::string::npos) << key;
        }
      }
      EXPECT_NE(read.text.find("\n" + job.output_file + "\n"), std::string::npos);
      if (job.values.count("<output_file>")) {
        EXPECT_NE(told.find("`" + job.output_file + "`"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(prompts_with_a_job, 3u);  // reviewer, drift, Vex
}

// --- reviewing in parts -------------------------------------------------------------------

// The orchestrator's command that measures each changed file's share of a
// text form, as written in its procedure.
std::string measuring_command() {
  const std::string section = between(orchestrator(), "### Reviewing a change in parts", "\n## ");
  for (const std::string& line : lf_lines(section)) {
    const std::string command(base::py_strip(line));
    if (command.find("awk") != std::string::npos && command.find("<jobs dir>/<agent>.txt") != std::string::npos) {
      return command;
    }
  }
  return "";
}

// A path written as the procedure says: a pattern matching only itself,
// in single quotes.
std::string exact_pattern(const std::string& path) {
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'') out += "'\\''";
    else if (c == '*' || c == '?' || c == '[' || (c == '-' && out == "'")) out += std::string("[") + c + "]";
    else out += c;
  }
  return out + "'";
}

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

constexpr std::size_t kBound = 250000;

TEST(OrchestratorProcedures, ThePartsOfALargeChangeEachFitAndTogetherCoverEveryFile) {
  const auto& [root, repo, home] = RepoWithOneCommit("review_in_parts", "README", "base\n");
  // About 700,000 bytes of change in three directories, paths a pattern
  // would misread among them, and one file too large for any part.
  std::vector<std::string> files;
  const auto add = [&](const std::string& path, std::size_t lines) {
    std::string text;
    for (std::size_t l = 0; l < lines; ++l) text += "value_" + std::to_string(l) + " = " + words(50, "x") + "\n";
    write_file(repo + "/" + path, text);
    files.push_back(path);
  };
  for (int i = 0; i < 12; ++i) add("lib/core/mod" + std::to_string(i) + ".py", 250);
  for (int i = 0; i < 12; ++i) add("lib/net/conn" + std::to_string(i) + ".py", 250);
  for (int i = 0; i < 10; ++i) add("tools/t" + std::to_string(i) + ".py", 250);
  add("tools/odd [1]*?.py", 250);
  add("tools/it's.py", 250);
  add("--base=HEAD", 250);  // an option, were it not written as a pattern
  add("data/huge.py", 5000);
  zelvo::testing::run_git(repo, {"add", "-A"});

  const auto prepare = [&](const std::string& jobs, const std::string& patterns) {
    std::string command = "desk_review prepare --jobs-dir '" + jobs + "' --base main";
    if (!patterns.empty()) command += " --files " + patterns;
    base::ProcessOptions options;
    options.cwd = repo;
    options.env = {{"HOME", home}, {"ZELVO_TELEMETRY_OFF", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
                   {"PATH", binary_dir() + "/bin:" + std::string(std::getenv("PATH"))}};
    return base::run_process({"bash", "-c", command}, options);
  };
  const auto largest_text_form = [&](const std::string& jobs) {
    std::string largest;
    std::size_t size = 0;
    const Value manifest = base::json_loads(read_file(repo + "/" + jobs + "/manifest.json"));
    for (const Value& entry : manifest["agents"]) {
      const std::string path = jobs + "/" + entry["agent"].get<std::string>() + ".txt";
      const std::size_t bytes = std::filesystem::file_size(repo + "/" + path);
      if (bytes > size) size = bytes, largest = path;
    }
    return std::make_pair(largest, size);
  };

  const auto whole = prepare("whole", "");
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  const auto [text_form, size] = largest_text_form("whole");
  ASSERT_GT(size, kBound) << "the change is to be over the bound";

  // 1. Each file's share, by the orchestrator's own command.
  const std::string command = measuring_command();
  ASSERT_FALSE(command.empty());
  base::ProcessOptions in_repo;
  in_repo.cwd = repo;
  const base::ProcessResult measured =
      base::run_process({"bash", "-c", filled(command, {{"<jobs dir>/<agent>.txt", text_form}})}, in_repo);
  ASSERT_EQ(measured.exit_code, 0) << measured.err;
  std::vector<std::pair<std::string, std::size_t>> shares;
  std::size_t total = 0;
  for (const std::string& line : lf_lines(measured.out)) {
    if (line.empty()) continue;
    const std::size_t tab = line.rfind('\t');
    ASSERT_TRUE(line.starts_with("File: ") && tab != std::string::npos) << line;
    const std::string file_line = line.substr(6, tab - 6);
    shares.emplace_back(file_line.substr(0, file_line.rfind(" (")), std::stoul(line.substr(tab + 1)));
    total += shares.back().second;
  }
  ASSERT_EQ(shares.size(), files.size()) << measured.out;
  const std::size_t rest = size - total;
  const std::size_t room = std::max<std::size_t>(rest < kBound ? kBound - rest : 0, 50000);

  // 2. and 3. Files over the room left out; the others grouped, directory
  // by directory where they fit.
  std::vector<std::string> left_out;
  std::vector<std::vector<std::string>> parts(1);
  std::size_t in_hand = 0;
  const auto put = [&](const std::vector<std::pair<std::string, std::size_t>>& group) {
    std::size_t bytes = 0;
    for (const auto& [path, share] : group) bytes += share;
    if (in_hand + bytes > room && !parts.back().empty()) parts.emplace_back(), in_hand = 0;
    for (const auto& [path, share] : group) parts.back().push_back(path);
    in_hand += bytes;
  };
  for (std::size_t i = 0, j = 0; i < shares.size(); i = j) {
    std::vector<std::pair<std::string, std::size_t>> directory;
    std::size_t bytes = 0;
    for (j = i; j < shares.size() && directory_of(shares[j].first) == directory_of(shares[i].first); ++j) {
      if (shares[j].second > room) {
        left_out.push_back(shares[j].first);
        continue;
      }
      directory.push_back(shares[j]);
      bytes += shares[j].second;
    }
    if (bytes <= room) {
      put(directory);
    } else {
      for (const auto& file : directory) put({file});
    }
  }
  EXPECT_EQ(left_out, std::vector<std::string>{"data/huge.py"});
  EXPECT_GE(parts.size(), 3u);

  // 6. Each part reviewed on its own: its Phase 1 matches every path it
  // gives and no other, and every text form of it fits.
  std::set<std::string> covered;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    SCOPED_TRACE("part " + std::to_string(p + 1));
    std::string patterns;
    for (const std::string& path : parts[p]) patterns += " " + exact_pattern(path);
    const std::string jobs = "part" + std::to_string(p + 1);
    const auto r = prepare(jobs, patterns.substr(1));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("prepare  " + std::to_string(parts[p].size()) + " file(s) matched filters"), std::string::npos)
        << r.out;
    EXPECT_LE(largest_text_form(jobs).second, kBound);
    // What its reviewers review: the files of its text forms.
    const base::ProcessResult files_of_part = base::run_process(
        {"bash", "-c", filled(command, {{"<jobs dir>/<agent>.txt", largest_text_form(jobs).first}})}, in_repo);
    std::vector<std::string> reviewed;
    for (const std::string& line : lf_lines(files_of_part.out)) {
      if (!line.starts_with("File: ")) continue;
      const std::string file_line = line.substr(6, line.rfind('\t') - 6);
      reviewed.push_back(file_line.substr(0, file_line.rfind(" (")));
      EXPECT_TRUE(covered.insert(reviewed.back()).second) << reviewed.back() << " in two parts";
    }
    std::vector<std::string> given = parts[p];
    std::sort(given.begin(), given.end());
    EXPECT_EQ(reviewed, given);
  }
  // Every file is in a part or named as left out.
  covered.insert(left_out.begin(), left_out.end());
  EXPECT_EQ(covered, std::set<std::string>(files.begin(), files.end()));
}

}  // namespace
}  // namespace zelvo::e2e::orchestrator_procedures
