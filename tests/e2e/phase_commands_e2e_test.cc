// The commands of Phases 3a, 3c and consolidate exactly as the orchestrator
// writes them, run by /bin/sh as the host's Bash tool runs them, on a
// review of 50 findings whose listing is far more than that tool keeps:
// what the host is shown of a run that ends well is a few lines (its exit
// code, standard error, the line that names the listing file), never the
// listing a second time; what it is shown of a run that fails says that it
// failed and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/value.h"
#include "e2e_support.h"

namespace zelvo::e2e::phase_commands {
namespace {

using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

constexpr int kFindings = 50;
// What a run that ends well may show beyond the listing file: a few lines.
constexpr std::size_t kShownBound = 3000;

// The command of the fenced block that follows `heading` in the
// orchestrator, as a shell takes it: a line that ends with a backslash goes
// on in the next one, other line breaks end a command.
std::string command_under(const std::string& heading) {
  const std::string text = read_file(zelvo::testing::source_dir() + "/src/skill/orchestrator.md");
  const std::size_t at = text.find("\n" + heading + "\n");
  EXPECT_NE(at, std::string::npos) << heading;
  if (at == std::string::npos) return "";
  const std::size_t open = text.find("\n```\n", at);
  const std::size_t close = text.find("\n```\n", open + 5);
  EXPECT_LT(close, text.find("\n## ", at + 1)) << "no command under " << heading;
  std::string command;
  for (const std::string& line : lf_lines(text.substr(open + 5, close - open - 4))) {
    if (line.empty()) continue;
    const std::string trimmed = line.substr(line.find_first_not_of(' '));
    if (!command.empty() && command.back() != ' ') command += '\n';
    if (trimmed.ends_with(" \\")) {
      command += trimmed.substr(0, trimmed.size() - 1);
    } else {
      command += trimmed;
    }
  }
  return command;
}

// `command` filled in as the host fills it: the jobs directory's literal
// path, the platform, and each optional part (in square brackets, starting
// with an option) either given as written (`keep`) or left out.
std::string filled(std::string command, const std::string& jobs, const std::vector<std::string>& keep = {}) {
  for (const auto& [placeholder, value] : std::map<std::string, std::string>{{"<jobs dir>", jobs},
                                                                             {"<PLATFORM>", "github"}}) {
    for (std::size_t at; (at = command.find(placeholder)) != std::string::npos;) {
      command.replace(at, placeholder.size(), value);
    }
  }
  const std::regex optional("\\[(--[a-z-]+)([^\\]]*)\\] ?");
  std::string out;
  auto from = command.cbegin();
  for (std::sregex_iterator it(command.begin(), command.end(), optional), end; it != end; ++it) {
    out.append(from, (*it)[0].first);
    const bool kept = std::find(keep.begin(), keep.end(), (*it)[1].str()) != keep.end();
    if (kept) out += (*it)[1].str() + (*it)[2].str() + " ";
    from = (*it)[0].second;
  }
  out.append(from, command.cend());
  return out;
}

// What the host's Bash tool shows of `command` run by /bin/sh in `repo`:
// its standard output and standard error.
struct Shown {
  std::string text;
  std::string out;
};
Shown run_as_host(const std::string& command, const std::string& repo, const std::string& home) {
  base::ProcessOptions options;
  options.cwd = repo;
  options.env = {{"HOME", home}, {"ZELVO_TELEMETRY_OFF", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"PATH", binary_dir() + "/bin:" + std::string(std::getenv("PATH"))}};
  const base::ProcessResult r = base::run_process({"/bin/sh", "-c", command}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return {r.err + r.out, r.out};
}

// Finding j on line 3 + 8j of app.py, no two in one group; the first 30
// carry a code replacement and every one a long issue.
Value finding(int j) {
  const int line = 3 + 8 * j;
  Value item = {{"file_path", "app.py"},
                {"line_number", line},
                {"severity", j % 3 == 0 ? "high" : "medium"},
                {"issue", "Line " + std::to_string(line) + " prints the wrong text\n" + words(1200, "because")},
                {"suggestion", "Print the right text"},
                {"confidence", 0.9},
                {"category", "code-quality"}};
  if (j < 30) {
    item["code_replacement"] = Value::array({"print('fixed " + std::to_string(line) + "')"});
    item["replacement_line_count"] = 1;
  }
  return item;
}

class PhaseCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text, changed;
    for (int i = 1; i <= 8 * kFindings + 10; ++i) {
      text += "print('line " + std::to_string(i) + "')\n";
      changed += "print('changed " + std::to_string(i) + "')\n";
    }
    init_repo_with_commit(repo_, "app.py", text);
    write_file(repo_ + "/app.py", changed);
    std::filesystem::create_directories(home_);
    const auto prepared = desk_review_in(repo_, home_, {"prepare", "--base", "main", "--jobs-dir", jobs_});
    ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  }

  Shown run(const std::string& command) { return run_as_host(command, repo_, home_); }

  // That `shown` is what a run that ended well shows: its exit code, then
  // the line that names the listing file, a few lines in all, and none of
  // the listing's own lines.
  void expect_ended_well(const Shown& shown) {
    EXPECT_LE(shown.text.size(), kShownBound) << shown.text;
    const std::vector<std::string> lines = lf_lines(shown.out);
    ASSERT_EQ(lines.size(), 3u) << shown.out;  // the exit code, the naming line, the last line break
    EXPECT_EQ(lines[0], "exit code 0");
    EXPECT_TRUE(lines[1].ends_with("[zelvo] listing  every line above, whole, to read page by page as its line 1 says: " +
                                   jobs_ + "/listing.txt"))
        << lines[1];
    EXPECT_EQ(shown.text.find("FINDINGS"), std::string::npos);
    EXPECT_EQ(shown.text.find("agent=leo"), std::string::npos);
  }

  testing::TempDir root_{"phase_commands"};
  std::string repo_ = root_ / "repo";
  std::string home_ = root_ / "home";
  std::string jobs_ = root_ / "jobs";
};

TEST_F(PhaseCommands, ARunThatEndsWellShowsAFewLinesAndTheListingHoldsTheRest) {
  Value findings = Value::array();
  for (int j = 0; j < kFindings; ++j) findings.push_back(finding(j));
  findings.push_back(Value{{"file_path", "app.py"}, {"line_number", 9}, {"severity", "critical"}});
  write_file(jobs_ + "/leo_output.json", base::json_dumps_line(Value{{"status", "findings"}, {"findings", findings}}));
  write_file(jobs_ + "/kai_output.json", R"({"status": "clean", "summary": "ok", "confidence": 0.9})");

  const std::string classify = command_under("## Phase 3a: classify and build the Vex jobs");
  const Shown classified = run(filled(classify, jobs_, {"--max-vex-forks"}));
  SCOPED_TRACE(classified.text);
  expect_ended_well(classified);
  // Standard error whole: the cap leaves 10 of the 30 replacements unchecked.
  EXPECT_TRUE(classified.text.starts_with("warning: max_vex_forks=20 cap reached; 10 finding(s)")) << classified.text;
  const std::string listing_3a = read_file(jobs_ + "/listing.txt");
  EXPECT_NE(listing_3a.find("\n[zelvo] consolidate  agent=leo  findings[50] at \"app.py\":9 rejected: severity must be "
                            "high, medium, low or info, not 'critical' \u2014 skipping\n"),
            std::string::npos);

  const Value manifest = base::json_loads(read_file(jobs_ + "/vex_jobs/manifest.json"));
  ASSERT_EQ(manifest["jobs"].size(), 20u);
  for (const Value& entry : manifest["jobs"]) {
    write_file(entry["output_file"].get<std::string>(), R"({"verdict": "apply", "reason": "Right."})");
  }
  const Shown finished = run(filled(command_under("## Phase 3c: apply the verdicts and finalise"), jobs_));
  expect_ended_well(finished);
  // The listing is several times what the host's Bash tool keeps; the host
  // was shown a few lines of it.
  EXPECT_GT(read_file(jobs_ + "/listing.txt").size(), 60000u);
  EXPECT_NE(read_file(jobs_ + "/listing.txt").find("FINDINGS \u2014 50 total"), std::string::npos);

  const Shown consolidated = run(filled(command_under("## Unverified road: consolidate"), jobs_));
  expect_ended_well(consolidated);
  EXPECT_NE(read_file(jobs_ + "/listing.txt").find("FINDINGS \u2014 50 total"), std::string::npos);

  // Run again, the command replaces what it kept of the run before.
  expect_ended_well(run(filled(classify, jobs_)));
}

// A run that fails shows that it failed and the lines that say why: those
// of standard error, and the failure lines on standard output.
TEST_F(PhaseCommands, ARunThatFailsShowsWhy) {
  const std::string classify = command_under("## Phase 3a: classify and build the Vex jobs");
  const std::string finalize = command_under("## Phase 3c: apply the verdicts and finalise");
  const std::string consolidate = command_under("## Unverified road: consolidate");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string command;
    std::string code;
    std::string why;  // a line of what is shown holds it
  };
  const std::vector<Case> cases = {
      {"3c before 3a", [] {}, finalize, "exit code 1", "[zelvo] apply-verdicts  snapshot not found: " + jobs_},
      {"3a on a reply that is not UTF-8",
       [&] { write_file(jobs_ + "/leo_output.json", "{\"status\": \"clean\", \"summary\": \"caf\xe9\"}"); }, classify,
       "exit code 1", "error: desk-review classify-and-build-vex-jobs failed: 'utf-8' codec can't decode "},
      {"3c on a verdict that is not UTF-8",
       [&] {
         Value findings = Value::array();
         for (int j = 0; j < kFindings; ++j) findings.push_back(finding(j));
         write_file(jobs_ + "/leo_output.json",
                    base::json_dumps_line(Value{{"status", "findings"}, {"findings", findings}}));
         const auto r = desk_review_in(repo_, home_, {"classify-and-build-vex-jobs", "--jobs-dir", jobs_});
         ASSERT_EQ(r.exit_code, 0) << r.err;
         write_file(jobs_ + "/vex_jobs/vex_verdict_0.json", "{\"verdict\": \"caf\xe9\"}");
       },
       finalize, "exit code 1", "error: desk-review apply-verdicts-and-finalize failed: 'utf-8' codec can't decode "},
      {"consolidate without Phase 1",
       [&] { std::filesystem::remove(jobs_ + "/manifest.json"); }, consolidate, "exit code 1",
       "[zelvo] consolidate  manifest not found: " + jobs_ + "/manifest.json"},
      {"a command written wrong", [] {}, std::regex_replace(finalize, std::regex("--platform <PLATFORM>"), "--platform x"),
       "exit code 2", "desk_review apply-verdicts-and-finalize: error: argument --platform: invalid choice: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Shown shown = run(filled(c.command, jobs_));
    EXPECT_LE(shown.text.size(), kShownBound) << shown.text;
    const std::vector<std::string> lines = lf_lines(shown.text);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.code), lines.end()) << shown.text;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(c.why) != std::string::npos; }))
        << shown.text;
  }
}

}  // namespace
}  // namespace zelvo::e2e::phase_commands
