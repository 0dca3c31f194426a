// The text form of every job a fork reads, read the way the host's reader
// reads it (every line cut after 2,000 characters, pages of 2,000 lines),
// after a real prepare and a real classify-and-build-vex-jobs on a change of
// 40 files, one of which adds a line of 2,500 characters.
#include <gtest/gtest.h>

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

constexpr std::size_t kReaderLimit = 2000;

// A line as the host's reader shows it: its first 2,000 characters.
std::string reader_cut(std::string_view line) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars++ == kReaderLimit) return std::string(line.substr(0, i));
  }
  return std::string(line);
}

std::vector<std::string> lf_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) return lines;
    text.remove_prefix(lf + 1);
  }
}

// `text` with each of its lines cut as the reader cuts them.
std::string as_seen(std::string_view text) {
  std::string out;
  for (const std::string& line : lf_lines(text)) out += reader_cut(line) + "\n";
  out.pop_back();
  return out;
}

// Reads the text form at `path` page by page, as many lines as its line 1
// announces, and checks its shape; returns what the reader saw.
std::string read_as_host(const std::string& path, const std::string& long_line) {
  const std::string raw = read_file(path);
  const std::vector<std::string> lines = lf_lines(raw);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(lines.front(), m, std::regex("^This job has (\\d+) lines; read all of them")))
      << lines.front();
  const std::size_t count = m.empty() ? 0 : std::stoul(m[1]);
  EXPECT_EQ(count, lines.size()) << path;
  EXPECT_EQ(lines.back(), "=== END OF JOB ===") << path;
  std::string seen;
  for (std::size_t offset = 0; offset < count; offset += 2000) {
    for (std::size_t i = offset; i < std::min(count, offset + 2000) && i < lines.size(); ++i) {
      seen += reader_cut(lines[i]) + "\n";
    }
  }
  // Only the repository's own long line is longer than the reader shows,
  // and it is there unwrapped.
  for (const std::string& line : lines) {
    if (base::code_point_count(line) > kReaderLimit) {
      EXPECT_NE(line.find(long_line), std::string::npos) << path << ": a line of ours is too long";
    }
  }
  return seen;
}

TEST(JobTextForms, EveryJobIsSeenWholeThroughTheHostsReader) {
  TempDir root("job_text_forms");
  const std::string repo = root / "repo";
  const std::string home = root / "home";
  std::filesystem::create_directories(repo);
  std::filesystem::create_directories(home);
  zelvo::testing::run_git(repo, {"init", "-q", "-b", "main"});
  const auto module = [](int f, bool changed) {
    std::string text;
    for (int l = 1; l <= 30; ++l) {
      text += "value_" + std::to_string(l) + " = compute(" + std::to_string(f) + ", " +
              std::to_string(changed && l % 5 == 0 ? l * 7 : l) + ")\n";
    }
    return text;
  };
  for (int f = 0; f < 40; ++f) write_file(repo + "/src/mod_" + std::to_string(f) + ".py", module(f, false));
  zelvo::testing::run_git(repo, {"add", "-A"});
  zelvo::testing::run_git(repo, {"commit", "-q", "-m", "base"});
  const std::string long_line = "TABLE = '" + std::string(2490, 'q') + "'";
  for (int f = 0; f < 40; ++f) {
    std::string text = module(f, true);
    if (f == 7) text += long_line + "\n";
    write_file(repo + "/src/mod_" + std::to_string(f) + ".py", text);
  }
  zelvo::testing::run_git(repo, {"add", "-A"});
  write_file(root / "intent.md", "# Change\n\n## Acceptance Criteria\n- every fifth value is scaled\n");

  const std::string jobs = "review/jobs";
  const auto prepared = desk_review_in(repo, home, {"prepare", "--jobs-dir", jobs, "--intent-file", root / "intent.md"});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.out << prepared.err;
  const Value manifest = base::json_loads(read_file(repo + "/" + jobs + "/manifest.json"));
  ASSERT_EQ(manifest["agents"].size(), 4u);
  // One reviewer finds two things to replace, so that two Vex jobs follow.
  const auto finding = [](const std::string& file, int line) {
    return base::json_dumps_line(Value{{"file_path", file},
                                       {"line_number", line},
                                       {"severity", "medium"},
                                       {"issue", "The scale is off"},
                                       {"suggestion", "Scale by five"},
                                       {"confidence", 0.9},
                                       {"category", "code-quality"},
                                       {"code_replacement", Value::array({"value = 1"})},
                                       {"replacement_line_count", 1}});
  };
  write_file(repo + "/" + manifest["agents"][0]["output_file"].get<std::string>(),
             "{\"status\": \"findings\", \"findings\": [" + finding("src/mod_7.py", 31) + ", " +
                 finding("src/mod_12.py", 10) + "]}");
  const auto classified = desk_review_in(repo, home, {"classify-and-build-vex-jobs", "--jobs-dir", jobs});
  ASSERT_EQ(classified.exit_code, 0) << classified.out << classified.err;
  const Value vex_manifest = base::json_loads(read_file(repo + "/" + jobs + "/vex_jobs/manifest.json"));
  ASSERT_EQ(vex_manifest["jobs"].size(), 2u) << classified.err;

  // Each job: its JSON file, and the key of the path its reply goes to
  // (in the manifest entry for a reviewer, in the job itself otherwise).
  struct Job {
    std::string json_file;
    std::string reply_path;
  };
  std::vector<Job> all;
  for (const Value& entry : manifest["agents"]) {
    all.push_back({entry["job_file"].get<std::string>(), entry["output_file"].get<std::string>()});
  }
  const Value drift = base::json_loads(read_file(repo + "/" + jobs + "/drift_job.json"));
  all.push_back({jobs + "/drift_job.json", drift["output_file"].get<std::string>()});
  for (const Value& entry : vex_manifest["jobs"]) {
    all.push_back({entry["job_file"].get<std::string>(), entry["output_file"].get<std::string>()});
  }

  std::size_t with_long_line = 0;
  for (const Job& job : all) {
    SCOPED_TRACE(job.json_file);
    const std::string json_path = repo + "/" + job.json_file;
    ASSERT_TRUE(job.json_file.ends_with(".json"));
    const std::string text_path = json_path.substr(0, json_path.size() - 5) + ".txt";
    const std::string seen = read_as_host(text_path, long_line);
    const Value content = base::json_loads(read_file(json_path));
    for (const char* key : {"system_prompt", "user_prompt", "diff_text"}) {
      if (!content.contains(key)) continue;
      EXPECT_NE(seen.find(as_seen(content[key].get<std::string>())), std::string::npos) << key << " not whole";
    }
    EXPECT_NE(seen.find("\n" + job.reply_path + "\n"), std::string::npos);
    if (read_file(text_path).find(long_line) != std::string::npos) ++with_long_line;
  }
  // The long line reached the reviewers' change, the drift task and the
  // Vex job of its file, never cut or wrapped.
  EXPECT_EQ(with_long_line, 4u + 1u + 1u);
}

}  // namespace
}  // namespace zelvo::e2e
