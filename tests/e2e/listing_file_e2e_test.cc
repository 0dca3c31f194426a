// The listing file, read as the host reads it: a review of 50 findings,
// some with long texts of several lines, whose output is far more than the
// host's Bash tool keeps, run phase by phase; after each phase that writes
// the file, every line it printed on standard output is found in the file,
// whole and in order, by a reader that takes the pages its line 1 names.
#include <gtest/gtest.h>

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
using zelvo::testing::write_file;

const std::string kJobs = "jobs";  // relative: every phase runs in the repository
const std::string kMark = "\u21aa";
constexpr int kFindings = 50;

// The lines of standard output, the line break after the last one dropped.
std::vector<std::string> printed_lines(const std::string& out) {
  EXPECT_TRUE(out.ends_with('\n'));
  std::vector<std::string> lines = lf_lines(out);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The listing file at `path` as the host reads it: line 1 alone, then page
// by page in the pages line 1 names (read_call cuts every line after 2,000
// characters and refuses a page over its size bound), each continued
// piece joined to the line before it. The lines between the heading and
// the end line that carry the token line 1 names.
std::vector<std::string> read_listing_as_host(const std::string& path) {
  const std::vector<std::string> file = lf_lines(read_file(path));
  const auto first_call = read_call(file, 1, 1);
  EXPECT_TRUE(first_call && first_call->size() == 1);
  if (!first_call || first_call->empty()) return {};
  const std::string first = first_call->front().substr(first_call->front().find('\t') + 1);
  std::smatch m;
  const std::regex said(
      "^This listing has (\\d+) lines; read all of them in pages of (\\d+) lines .* up to its last line, \"=== END OF "
      "LISTING \u00b7 ([0-9a-f]{8}) ===\"\\. Its token is \\3: ");
  EXPECT_TRUE(std::regex_search(first, m, said)) << first;
  if (m.empty()) return {};
  const std::size_t count = std::stoul(m[1]);
  const std::size_t page = std::stoul(m[2]);
  const std::string token = m[3];
  EXPECT_EQ(count, file.size());
  std::vector<std::string> seen;
  for (std::size_t offset = 1; offset <= count; offset += page) {
    const auto call = read_call(file, offset, page);
    EXPECT_TRUE(call) << "the page at line " << offset << " of " << page << " lines is refused";
    if (!call) return {};
    for (const std::string& shown : *call) seen.push_back(shown.substr(shown.find('\t') + 1));
  }
  EXPECT_EQ(seen.size(), count);
  for (const std::string& line : seen) EXPECT_LE(base::code_point_count(line), 1000u) << line.substr(0, 200);
  const std::vector<std::string> joined = joined_continuations(seen, kMark);
  EXPECT_GE(joined.size(), 4u);
  if (joined.size() < 4) return {};
  EXPECT_TRUE(joined[1].starts_with("A line that begins with " + kMark + " goes on from the line before it"));
  EXPECT_EQ(joined[2], "=== OUTPUT \u00b7 " + token + " ===");
  EXPECT_EQ(joined.back(), "=== END OF LISTING \u00b7 " + token + " ===");
  return {joined.begin() + 3, joined.end() - 1};
}

// That the listing file holds every line of `out` but the last, in order,
// and that the last one names it.
void expect_listing_holds(const std::string& repo, const std::string& out) {
  const std::vector<std::string> printed = printed_lines(out);
  ASSERT_FALSE(printed.empty());
  const std::string naming = "[zelvo] listing  every line above, whole, to read page by page as its line 1 says: ";
  EXPECT_TRUE(std::regex_match(printed.back(), std::regex("\\S+ \\[cli\\] INFO \\(listing_file.cc:write:\\d+\\) .*")))
      << printed.back();
  EXPECT_TRUE(printed.back().ends_with(naming + kJobs + "/listing.txt")) << printed.back();

  const std::vector<std::string> listing = read_listing_as_host(repo + "/" + kJobs + "/listing.txt");
  const std::vector<std::string> expected(printed.begin(), printed.end() - 1);
  ASSERT_EQ(listing.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(listing[i], expected[i]) << "line " << i + 1;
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
    EXPECT_NE(classified.out.find("findings[50] rejected"), std::string::npos);
    expect_listing_holds(repo, classified.out);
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
    expect_listing_holds(repo, finished.out);
  }

  // The unverified road.
  const auto consolidated = run({"consolidate", "--jobs-dir", kJobs});
  ASSERT_EQ(consolidated.exit_code, 0) << consolidated.err;
  EXPECT_NE(consolidated.out.find("FINDINGS \u2014 50 total"), std::string::npos);
  {
    SCOPED_TRACE("consolidate");
    expect_listing_holds(repo, consolidated.out);
  }

  // A run that fails changes nothing, the listing file included.
  const std::string listing = read_file(repo + "/" + kJobs + "/listing.txt");
  write_file(repo + "/" + kJobs + "/vex_jobs/vex_verdict_0.json", "{\"verdict\": \"caf\xe9\"}");
  EXPECT_EQ(run({"apply-verdicts-and-finalize", "--jobs-dir", kJobs}).exit_code, 1);
  EXPECT_EQ(read_file(repo + "/" + kJobs + "/listing.txt"), listing);
}

}  // namespace
}  // namespace zelvo::e2e
