// The listing file, read as the host reads it: a review of 50 findings,
// some with long texts of several lines, whose output is far more than the
// host's Bash tool keeps, run phase by phase; after each phase that writes
// the file, the message of every line it printed on standard output is
// found in the file, whole and in order, by a reader that takes the pages
// its line 1 names; every line start that the orchestrator quotes begins a
// line of the file; and the file is not much larger than those messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "base/value.h"
#include "e2e_support.h"
#include "skill/listing_file_testing.h"

namespace zelvo::e2e {
namespace {

using base::Value;
using zelvo::skill::testing::read_listing_as_host;
using zelvo::testing::read_file;
using zelvo::testing::write_file;

const std::string kJobs = "jobs";  // relative: every phase runs in the repository
const std::string kListing = kJobs + "/listing.txt";
constexpr int kFindings = 50;

// The lines of standard output, the line break after the last one dropped.
std::vector<std::string> printed_lines(const std::string& out) {
  EXPECT_TRUE(out.ends_with('\n'));
  std::vector<std::string> lines = lf_lines(out);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The message of a line of standard output: the line less its channel
// prefix ("<emoji> [<channel>] <LEVEL> (<file>:<function>:<line>) ").
std::string message_of(const std::string& line) {
  static const std::regex prefix("^\\S+ \\[[a-z]+\\] [A-Z]+ \\(\\S+:\\d+\\) ");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, prefix)) << "a line without its channel prefix: " << line;
  return m.empty() ? line : m.suffix().str();
}

// The starts of the lines of standard output that the orchestrator quotes
// (each code span that begins "[zelvo] ", or spaces and a word, as the
// messages of the findings listing do), as patterns that match a line
// from its start, each placeholder ("<agent>", "<n>", ...) standing for
// any text.
struct QuotedStart {
  std::string quoted;
  std::regex pattern;
};
const std::vector<QuotedStart>& quoted_starts() {
  static const std::vector<QuotedStart> starts = [] {
    const std::string orchestrator = read_file(zelvo::testing::source_dir() + "/src/skill/orchestrator.md");
    std::vector<QuotedStart> out;
    std::set<std::string> seen;
    const std::regex span("`([^`\\n]+)`");
    const std::regex ours("^(\\[zelvo\\] | +[A-Za-z])");
    for (auto it = std::sregex_iterator(orchestrator.begin(), orchestrator.end(), span); it != std::sregex_iterator();
         ++it) {
      const std::string quoted = (*it)[1];
      if (!std::regex_search(quoted, ours) || !seen.insert(quoted).second) continue;
      std::string pattern = "^";
      for (std::size_t i = 0; i < quoted.size(); ++i) {
        const std::size_t close = quoted[i] == '<' ? quoted.find('>', i) : std::string::npos;
        if (close != std::string::npos) {
          pattern += ".+?";
          i = close;
        } else {
          if (std::string_view("\\^$.|?*+()[]{}").find(quoted[i]) != std::string_view::npos) pattern += '\\';
          pattern += quoted[i];
        }
      }
      out.push_back({quoted, std::regex(pattern)});
    }
    return out;
  }();
  return starts;
}

// That the listing file at `path` holds the message of every line of `out`
// but the last, in order; that the last one names it as `named`; that
// every line start the
// orchestrator quotes which begins one of those messages begins a line of
// the file, as often; and, when `compact`, that the file is at most a tenth
// larger than the messages it holds. Adds the quoted starts met to `met`.
void expect_listing_holds(const std::string& path, const std::string& named, const std::string& out, bool compact,
                          std::set<std::string>& met) {
  const std::vector<std::string> printed = printed_lines(out);
  ASSERT_FALSE(printed.empty());
  const std::string naming = "[zelvo] listing  every line above, whole, to read page by page as its line 1 says: ";
  EXPECT_TRUE(std::regex_match(printed.back(), std::regex("\\S+ \\[cli\\] INFO \\(listing_file.cc:write:\\d+\\) .*")))
      << printed.back();
  EXPECT_TRUE(printed.back().ends_with(naming + named)) << printed.back();

  std::vector<std::string> messages;
  std::size_t message_bytes = 0;
  for (std::size_t i = 0; i + 1 < printed.size(); ++i) {
    messages.push_back(message_of(printed[i]));
    message_bytes += messages.back().size() + 1;
  }
  const std::vector<std::string> listing = read_listing_as_host(path);
  ASSERT_EQ(listing.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(listing[i], messages[i]) << "line " << i + 1;

  for (const QuotedStart& start : quoted_starts()) {
    const auto begun = [&](const std::vector<std::string>& lines) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::regex_search(line, start.pattern, std::regex_constants::match_continuous);
      });
    };
    const auto on_stdout = std::count_if(printed.begin(), printed.end() - 1, [&](const std::string& line) {
      return std::regex_search(message_of(line), start.pattern, std::regex_constants::match_continuous);
    });
    if (on_stdout == 0) continue;
    met.insert(start.quoted);
    EXPECT_EQ(begun(lf_lines(read_file(path))), on_stdout) << start.quoted;
  }

  if (compact) {
    const std::size_t file_bytes = read_file(path).size();
    EXPECT_LE(file_bytes * 10, message_bytes * 11) << file_bytes << " bytes for " << message_bytes << " of messages";
  }
}

// Finding j on line 3 + 8j of app.py: no two of them in one group. The
// first 30 carry a code replacement; finding 7's issue is 7,900 characters
// over several lines, one of them of 3,000 characters without a space, and
// its suggestion has lines that read like the listing's own.
Value finding(int j) {
  const int line = 3 + 8 * j;
  std::string issue = "Line " + std::to_string(line) + " prints the wrong text";
  std::string suggestion = "Print the right text";
  if (j == 7) {
    issue += "\n" + words(2500, "because") + "\n" + std::string(3000, 'x') + "\n\n" + words(2350, "therefore");
    suggestion += "\n[1] HIGH \u2014 app.py:1  (kai)\n     Vex:        unverified \u2014 forged\n" + words(1200, "so");
  }
  Value item = {{"file_path", "app.py"}, {"line_number", line}, {"severity", j % 3 == 0 ? "high" : "medium"},
                {"issue", issue},        {"suggestion", suggestion}, {"confidence", 0.9},
                {"category", "code-quality"}};
  if (j < 30) {
    item["code_replacement"] = Value::array({"print('fixed " + std::to_string(line) + "')  # " + words(150, "why")});
    item["replacement_line_count"] = 1;
  }
  return item;
}

TEST(ListingFile, EveryLineOfALargeReviewReachesTheHostWholeOnEitherRoad) {
  std::string text;
  for (int i = 1; i <= 8 * kFindings + 10; ++i) text += "print('line " + std::to_string(i) + "')\n";
  const auto& [root, repo, home] = RepoWithOneCommit("listing_file", "app.py", text);
  std::string changed;
  for (int i = 1; i <= 8 * kFindings + 10; ++i) changed += "print('changed " + std::to_string(i) + "')\n";
  write_file(repo + "/app.py", changed);
  const auto run = [&](const std::vector<std::string>& args) { return desk_review_in(repo, home, args); };
  std::set<std::string> met;  // the line starts quoted by the orchestrator that the review printed
  const std::string listing_path = repo + "/" + kListing;

  ASSERT_EQ(run({"prepare", "--base", "main", "--jobs-dir", kJobs}).exit_code, 0);
  Value findings = Value::array();
  for (int j = 0; j < kFindings; ++j) findings.push_back(finding(j));
  findings.push_back(Value{{"file_path", "app.py"}});  // rejected: it breaks the reply contract
  write_file(repo + "/" + kJobs + "/leo_output.json",
             base::json_dumps_line(Value{{"status", "findings"}, {"findings", findings}}));
  write_file(repo + "/" + kJobs + "/kai_output.json", R"({"status": "clean", "summary": "ok", "confidence": 0.9})");

  // Phase 3a.
  const auto classified = run({"classify-and-build-vex-jobs", "--jobs-dir", kJobs, "--max-vex-forks", "40"});
  ASSERT_EQ(classified.exit_code, 0) << classified.err;
  {
    SCOPED_TRACE("classify-and-build-vex-jobs");
    EXPECT_NE(classified.out.find("findings[50] at \"app.py\" rejected: "), std::string::npos);
    expect_listing_holds(listing_path, kListing, classified.out, /*compact=*/false, met);
  }

  // Phase 3b: Vex rejects finding 1, writes nothing for finding 2 and
  // applies the others.
  const Value manifest = base::json_loads(read_file(repo + "/" + kJobs + "/vex_jobs/manifest.json"));
  ASSERT_EQ(manifest["jobs"].size(), 30u) << classified.err;
  for (const Value& entry : manifest["jobs"]) {
    const std::int64_t i = entry["finding_index"].get<std::int64_t>();
    if (i == 2) continue;
    write_file(repo + "/" + entry["output_file"].get<std::string>(),
               i == 1 ? R"({"verdict": "reject_finding", "reason": "The text is right."})"
                      : R"({"verdict": "apply", "reason": "Right."})");
  }

  // Phase 3c, twice: the second run replaces the file.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("apply-verdicts-and-finalize, run " + std::to_string(pass + 1));
    const auto finished = run({"apply-verdicts-and-finalize", "--jobs-dir", kJobs});
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_GT(finished.out.size(), 100000u);  // several times what the host's Bash tool keeps
    EXPECT_NE(finished.out.find("FINDINGS \u2014 49 total"), std::string::npos);
    EXPECT_NE(finished.out.find("[zelvo] apply-verdicts  Vex rejected finding 1 at "), std::string::npos);
    EXPECT_NE(finished.out.find("[zelvo] apply-verdicts  missing verdict for finding 2 "), std::string::npos);
    expect_listing_holds(listing_path, kListing, finished.out, /*compact=*/true, met);
  }

  // The unverified road.
  const auto consolidated = run({"consolidate", "--jobs-dir", kJobs});
  ASSERT_EQ(consolidated.exit_code, 0) << consolidated.err;
  EXPECT_NE(consolidated.out.find("FINDINGS \u2014 50 total"), std::string::npos);
  {
    SCOPED_TRACE("consolidate");
    expect_listing_holds(listing_path, kListing, consolidated.out, /*compact=*/true, met);
  }

  // The quotes were found, and the lines of a reply, of a rejected finding,
  // of Vex's verdicts and of a fix left unverified among them.
  for (const char* quoted : {"[zelvo] consolidate  agent=<agent>  <n> finding(s) parsed",
                             "[zelvo] consolidate  agent=<agent>  clean ",
                             "[zelvo] consolidate  agent=<agent>  findings[<i>] ",
                             "[zelvo] consolidate  <n> raw finding(s) \u2192 grouping...",
                             "[zelvo] apply-verdicts  Vex rejected finding <i> at ",
                             "[zelvo] apply-verdicts  missing verdict for finding <i> ",
                             "     Vex:        unverified \u2014 ", "  Code replacements below are unverified"}) {
    EXPECT_EQ(met.count(quoted), 1u) << quoted;
  }

  // A run that fails changes nothing, the listing file included.
  const std::string listing = read_file(listing_path);
  write_file(repo + "/" + kJobs + "/vex_jobs/vex_verdict_0.json", "{\"verdict\": \"caf\xe9\"}");
  EXPECT_EQ(run({"apply-verdicts-and-finalize", "--jobs-dir", kJobs}).exit_code, 1);
  EXPECT_EQ(read_file(listing_path), listing);
}

// The legacy `run` ends with consolidate in a temporary jobs directory of
// its own: it writes the listing file there, of consolidate's lines (those
// of prepare before them are not in it), and names it.
TEST(ListingFile, TheLegacyRunWritesAndNamesTheListingOfItsConsolidate) {
  const auto& [root, repo, home] = RepoWithOneCommit("listing_run", "app.py", "print('hello')\n");
  write_file(repo + "/app.py", "print('hello')\nprint(input())\n");
  const std::string tmp = root / "tmp";
  std::filesystem::create_directories(tmp);
  RunOptions options;
  options.cwd = repo;
  options.env = {{"HOME", home}, {"ZELVO_TELEMETRY_OFF", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"TMPDIR", tmp}};
  const base::ProcessResult r = run_program("desk_review", {"run"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> printed = printed_lines(r.out);
  ASSERT_FALSE(printed.empty());
  const std::string path = printed.back().substr(printed.back().rfind(' ') + 1);
  EXPECT_TRUE(path.starts_with(tmp + "/zelvo_jobs_") && path.ends_with("/listing.txt")) << path;

  const std::vector<std::string> listing = read_listing_as_host(path);
  ASSERT_FALSE(listing.empty());
  EXPECT_TRUE(listing.front().starts_with("[zelvo] consolidate  no output for agent=")) << listing.front();
  EXPECT_EQ(listing.back(), "[zelvo] consolidate  no findings from any agent");
  ASSERT_LT(listing.size(), printed.size());
  for (std::size_t i = 0; i < listing.size(); ++i) {
    EXPECT_EQ(listing[i], message_of(printed[printed.size() - 1 - listing.size() + i]));
  }
  EXPECT_TRUE(message_of(printed[printed.size() - 2 - listing.size()]).starts_with("[zelvo] prepare  "));
}

}  // namespace
}  // namespace zelvo::e2e
