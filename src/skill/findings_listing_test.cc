// The findings listing on a real git diff: anchored, context, removed,
// out-of-hunk and unknown-file findings, every platform's parameters, the
// code rows, and the numbering rule of the hunk context.
#include "skill/findings_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"
#include "base/value.h"
#include "contracts/anchor_mapper.h"
#include "core/models.h"
#include "skill/cmd_prepare.h"
#include "skill/consolidate_testing.h"
#include "skill/desk_review.h"
#include "skill/prepare_testing.h"

namespace zelvo::skill {
namespace {

using base::Value;
using zelvo::testing::run_git;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;
using namespace zelvo::skill::testing;  // NOLINT
using zelvo_core::comments::models::Attribution;
using zelvo_core::comments::models::ConsolidatedFinding;

using Entry = detail::HunkContextEntry;

// f.txt of 40 lines "line N", then: old lines 3 to 7 removed, old line 20
// removed, "inserted" added after old line 35. Three hunks:
//   @@ -1,10 +1,5 @@        new 1, 2, (five removed at 3), 3, 4, 5
//   @@ -17,7 +12,6 @@ ...   new 12, 13, 14, (removed at 15), 15, 16, 17
//   @@ -33,6 +27,7 @@ ...   new 27, 28, 29, +30, 31, 32, 33
std::string real_diff_section() {
  TempDir repo("listing_repo");
  std::string text;
  for (int i = 1; i <= 40; ++i) text += "line " + std::to_string(i) + "\n";
  write_file(repo / "f.txt", text);
  // The branch is named main, the name passed to git_diff_argv below.
  run_git(repo.path(), {"init", "-q", "-b", "main"});
  run_git(repo.path(), {"add", "f.txt"});
  run_git(repo.path(), {"commit", "-q", "-m", "base"});
  std::string changed;
  for (int i = 1; i <= 40; ++i) {
    if ((i >= 3 && i <= 7) || i == 20) continue;
    changed += "line " + std::to_string(i) + "\n";
    if (i == 35) changed += "inserted\n";
  }
  write_file(repo / "f.txt", changed);
  const std::vector<std::string> argv = git_diff_argv("main");
  // One file changed: its section is the whole diff.
  return run_git(repo.path(), {argv.begin() + 1, argv.end()});  // run_git adds "git"
}

// Builds a finding whose issue and suggestion embed its line number, so each expected row can be
// written from the line alone. code_replacement and replacement_line_count keep their defaults
// unless a test sets them.
ConsolidatedFinding finding(const std::string& file, std::int64_t line, const std::string& severity,
                            std::vector<std::string> agents) {
  ConsolidatedFinding f;
  f.file_path = file;
  f.line_number = line;
  f.severity = severity;
  f.issue = "Issue at " + std::to_string(line);
  f.suggestion = "Suggestion at " + std::to_string(line);
  // Each reviewer becomes one attribution, in the given order. The listing shows two of them as
  // "(a, b)" and an empty list as "()".
  for (const std::string& a : agents) f.attribution.push_back(Attribution{a, "code-quality"});
  return f;
}

// Marks of a listing whose every code replacement Vex checked (one mark for
// each finding of any listing here).
const VexMarks kVexCheckedAll = VexMarks::per_finding(std::vector<std::string>(16, ""));

// The listing's lines, each a cli INFO line of its own: a message of
// several lines is written as that many lines, each with the head.
std::vector<std::string> render(const std::vector<ConsolidatedFinding>& findings, const Value& diff_by_file,
                                const std::string& platform, const VexMarks& marks) {
  // Logging is set up before the capture, so the cli channel writes to standard output in the
  // record form that parse_channel_output reads.
  setup_local_logging();
  const std::string out =
      zelvo::testing::capture_stdout([&] { render_findings(findings, diff_by_file, platform, marks); });
  std::vector<std::string> messages;
  for (const ChannelRecord& r : parse_channel_output(out)) {
    // Every record must be an INFO on the cli channel with the channel's emoji; any other record
    // fails here.
    EXPECT_EQ(r.emoji + " " + r.channel + " " + r.level, kCliEmoji + " cli INFO");
    // rfind with position 0 is a prefix test: the site must name render_findings in
    // findings_listing.cc, whatever follows that prefix.
    EXPECT_EQ(r.site.rfind("findings_listing.cc:render_findings:", 0), 0u) << r.site;
    // No record holds a line feed, so each element of the result is one printed line, and a
    // message of several lines shows up as several records.
    EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
    messages.push_back(r.message);
  }
  return messages;
}

// The lines that the listing's messages `messages` are written as.
std::vector<std::string> as_lines(const std::vector<std::string>& messages) {
  // The expected listings are written as messages, and splitting each one at LF makes them
  // comparable with render's lines. For example "\n" + kRule gives "" and kRule, and the final ""
  // message gives one empty line.
  std::vector<std::string> lines;
  for (const std::string& m : messages) {
    std::vector<std::string> own = zelvo::testing::lf_lines(m);
    lines.insert(lines.end(), own.begin(), own.end());
  }
  return lines;
}

// The rule above and below the banner, 64 '=' characters long.
const std::string kRule(64, '=');
// Hunk headers are shown indented by seven spaces. The text after the closing "@@" of the second
// and third header is git's own hunk heading and is shown as it stands.
const std::string kHdr1 = "       @@ -1,10 +1,5 @@";
const std::string kHdr2 = "       @@ -17,7 +12,6 @@ line 16";
const std::string kHdr3 = "       @@ -33,6 +27,7 @@ line 32";

// Classifies five findings, one for each position kind, against the three-hunk diff and checks the
// whole listing line by line.
TEST(RenderFindings, ListsEveryKindOfPositionOnARealDiff) {
  const std::string section = real_diff_section();
  Value diff_by_file = Value::object();
  diff_by_file["f.txt"] = section;

  ConsolidatedFinding added = finding("f.txt", 30, "high", {"leo", "zara"});
  added.code_replacement = std::vector<std::string>{"inserted = True"};
  added.replacement_line_count = 1;
  ConsolidatedFinding context = finding("f.txt", 15, "medium", {"kai"});
  context.code_replacement = std::vector<std::string>{};  // empty: no code rows
  ConsolidatedFinding removed = finding("f.txt", 20, "low", {});
  removed.code_replacement = std::vector<std::string>{"a", "b"};
  removed.replacement_line_count = 0;
  const ConsolidatedFinding outside = finding("f.txt", 9, "info", {"maya"});
  // other.py has no entry in the diff map, so it gets OUT_OF_HUNK and no context. Its severity is
  // upper-cased as given.
  const ConsolidatedFinding unknown = finding("other.py", 1, "minor", {"leo"});

  const std::string warn = "\u26a0\ufe0f ";
  // Only the anchored finding gets the start_line/end_line and api_params rows. Every header of
  // the diff appears in each context, even when no line of its hunk falls in the window.
  const std::vector<std::string> expected = {
      "\n" + kRule,
      "  FINDINGS \u2014 5 total  [platform=github]",
      kRule,
      // anchored, on the added line
      "\n[1] HIGH \u2014 f.txt:30  (leo, zara)",
      "     Issue:      Issue at 30",
      "     Suggestion: Suggestion at 30",
      "     Code (1 line replaced):",
      "       \u2502 inserted = True",
      "     Position:   \U0001F4CD PositionStatus.ANCHORED  \u2014 line 30 is a '+' line in the diff",
      "       start_line=30  end_line=30",
      "       api_params: {\"path\": \"f.txt\", \"side\": \"RIGHT\", \"line\": 30}",
      "     Hunk context (\u00b14 lines around :30):",
      kHdr1,
      kHdr2,
      kHdr3,
      "           27   line 33",
      "           28   line 34",
      "           29   line 35",
      "     >>>   30 + inserted",
      "           31   line 36",
      "           32   line 37",
      "           33   line 38",
      // a context line, with the removed line above it carrying its number
      "\n[2] MEDIUM \u2014 f.txt:15  (kai)",
      "     Issue:      Issue at 15",
      "     Suggestion: Suggestion at 15",
      "     Position:   " + warn + " PositionStatus.CONTEXT_LINE  \u2014 line 15 is a context (' ') line \u2014 not anchorable",
      "     Hunk context (\u00b14 lines around :15):",
      kHdr1,
      kHdr2,
      "           12   line 17",
      "           13   line 18",
      "           14   line 19",
      "     >>>   15 - line 20",
      "     >>>   15   line 21",
      "           16   line 22",
      "           17   line 23",
      kHdr3,
      // a removed line of the old file
      "\n[3] LOW \u2014 f.txt:20  ()",
      "     Issue:      Issue at 20",
      "     Suggestion: Suggestion at 20",
      "     Code (0 lines replaced):",
      "       \u2502 a",
      "       \u2502 b",
      "     Position:   " + warn + " PositionStatus.REMOVED_LINE  \u2014 line 20 is a removed ('-') line in the old file",
      "     Hunk context (\u00b14 lines around :20):",
      kHdr1,
      kHdr2,
      "           16   line 22",
      "           17   line 23",
      kHdr3,
      // between hunks
      "\n[4] INFO \u2014 f.txt:9  (maya)",
      "     Issue:      Issue at 9",
      "     Suggestion: Suggestion at 9",
      "     Position:   " + warn + " PositionStatus.OUT_OF_HUNK  \u2014 line 9 does not appear in any diff hunk",
      "     Hunk context (\u00b14 lines around :9):",
      kHdr1,
      "            5   line 10",
      kHdr2,
      "           12   line 17",
      "           13   line 18",
      kHdr3,
      // a file the diff does not hold
      "\n[5] MINOR \u2014 other.py:1  (leo)",
      "     Issue:      Issue at 1",
      "     Suggestion: Suggestion at 1",
      "     Position:   " + warn + " PositionStatus.OUT_OF_HUNK  \u2014 line 1 does not appear in any diff hunk",
      "     Hunk context: (file not in diff)",
      "",
  };
  EXPECT_EQ(render({added, context, removed, outside, unknown}, diff_by_file, "github", kVexCheckedAll),
            as_lines(expected));

  // Each position is the position calculator's.
  for (const ConsolidatedFinding* f : std::vector<const ConsolidatedFinding*>{&added, &context, &removed, &outside}) {
    // The unknown file is left out because it has no section to classify against. For each f.txt
    // finding, both routines must give the same status.
    EXPECT_EQ(contracts::calculate(section, f->line_number, "f.txt", f->replacement_line_count).status,
              contracts::DiffSectionIndex(section).classify(f->line_number, "f.txt", f->replacement_line_count).status);
  }
}

TEST(RenderFindings, WritesEachPlatformsParameters) {
  Value diff_by_file = Value::object();
  diff_by_file["f.txt"] = real_diff_section();
  struct Case {
    std::string platform;
    std::int64_t count;
    std::string start_end;
    std::string params;
  };
  // GitHub names the end "line" and adds start_line and start_side only for a range. GitLab gives
  // new_line as the start even for three lines, with empty sha fields. Bitbucket's "to" is the end
  // and "start_to" the start. An unknown key such as "azure" gives "null".
  const std::vector<Case> cases = {
      {"github", 1, "start_line=30  end_line=30", R"({"path": "f.txt", "side": "RIGHT", "line": 30})"},
      {"github", 3, "start_line=30  end_line=32",
       R"({"path": "f.txt", "side": "RIGHT", "line": 32, "start_line": 30, "start_side": "RIGHT"})"},
      {"gitlab", 3, "start_line=30  end_line=32",
       R"({"position_type": "text", "base_sha": "", "head_sha": "", "start_sha": "", "new_path": "f.txt", )"
       R"("old_path": "f.txt", "new_line": 30})"},
      {"bitbucket", 1, "start_line=30  end_line=30", R"({"inline": {"path": "f.txt", "to": 30}})"},
      {"bitbucket", 3, "start_line=30  end_line=32", R"({"inline": {"path": "f.txt", "to": 32, "start_to": 30}})"},
      {"azure", 1, "start_line=30  end_line=30", "null"},
      // An insertion (count 0) ends one line above its start: no platform
      // takes that range, so no parameters.
      {"github", 0, "start_line=30  end_line=29", "null"},
      {"gitlab", 0, "start_line=30  end_line=29", "null"},
      {"bitbucket", 0, "start_line=30  end_line=29", "null"},
      {"github", -2, "start_line=30  end_line=27", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + " " + std::to_string(c.count));
    ConsolidatedFinding f = finding("f.txt", 30, "high", {"leo"});
    f.replacement_line_count = c.count;
    // Rows 0 to 4 are the empty line, rule, banner, rule and empty line. Row 5 is the heading and
    // rows 6 to 8 are issue, suggestion and position. Rows 9 and 10 hold the range and the
    // parameters only because no code rows are set.
    const std::vector<std::string> lines = render({f}, diff_by_file, c.platform, kVexCheckedAll);
    // Guards the indexing below, so a short listing fails here instead of reading past its end.
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines[2], "  FINDINGS \u2014 1 total  [platform=" + c.platform + "]");
    EXPECT_EQ(lines[9], "       " + c.start_end);
    EXPECT_EQ(lines[10], "       api_params: " + c.params);
  }
}

// Only a code replacement that Vex checked stands without a word: each
// other one gets its reason after its code lines, and a listing that Vex
// never saw says so once.
TEST(RenderFindings, SaysWhichCodeReplacementsVexDidNotCheck) {
  // Each such finding shows two code rows, so any Vex mark it has is printed.
  const auto with_code = [](std::int64_t line) {
    ConsolidatedFinding f = finding("a.py", line, "low", {"kai"});
    f.code_replacement = std::vector<std::string>{"x = " + std::to_string(line), "y = 0"};
    f.replacement_line_count = 2;
    return f;
  };
  // The marks list holds an entry for this finding ("no verdict either"), but a finding without
  // code rows prints no Vex line.
  ConsolidatedFinding no_code = finding("a.py", 2, "low", {"kai"});
  no_code.code_replacement = std::vector<std::string>{};  // empty: shows no code, so no mark
  const std::vector<ConsolidatedFinding> findings = {with_code(1), no_code, with_code(3), with_code(4)};
  const auto block = [](std::int64_t line, bool code, const std::string& mark) {
    const std::string n = std::to_string(line);
    std::vector<std::string> lines = {"     Issue:      Issue at " + n, "     Suggestion: Suggestion at " + n};
    if (code) {
      lines.insert(lines.end(), {"     Code (2 lines replaced):", "       \u2502 x = " + n, "       \u2502 y = 0"});
    }
    // The Vex row goes after the code rows and before the position. An empty mark means the
    // replacement was checked and adds no row.
    if (!mark.empty()) lines.push_back("     Vex:        unverified \u2014 " + mark);
    // With an empty diff map, every finding is OUT_OF_HUNK and shows no context.
    lines.insert(lines.end(), {"     Position:   \u26a0\ufe0f  PositionStatus.OUT_OF_HUNK  \u2014 line " + n +
                                   " does not appear in any diff hunk",
                               "     Hunk context: (file not in diff)"});
    return lines;
  };
  std::vector<std::string> expected = {"\n" + kRule, "  FINDINGS \u2014 4 total  [platform=github]", kRule};
  // The third finding's mark is "", meaning checked. The fourth finding is at index 3 while the
  // marks list has three entries, so it counts as unchecked and gets the fixed reason.
  const std::vector<std::pair<std::int64_t, std::string>> listed = {
      {1, "no verdict"}, {2, ""}, {3, ""}, {4, "no Vex verdict is known for it"}};  // 3: checked; 4: beyond the marks
  for (std::size_t i = 0; i < listed.size(); ++i) {
    expected.push_back("\n[" + std::to_string(i + 1) + "] LOW \u2014 a.py:" + std::to_string(listed[i].first) +
                       "  (kai)");
    // Index 1 is the finding without code.
    const std::vector<std::string> b = block(listed[i].first, i != 1, listed[i].second);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  expected.push_back("");
  EXPECT_EQ(render(findings, Value::object(), "github", VexMarks::per_finding({"no verdict", "no verdict either", ""})),
            as_lines(expected));

  // The unverified road: one line after the banner, and only when code is shown.
  const std::vector<std::string> whole = render(findings, Value::object(), "github", VexMarks::none_checked());
  ASSERT_GE(whole.size(), 7u);
  EXPECT_EQ(whole[4], "  Code replacements below are unverified: Vex checks none of them on this road.");
  EXPECT_EQ(whole[6], "[1] LOW \u2014 a.py:1  (kai)");
  // "nverified" matches both the note and any per-finding "unverified" row. A count of 1 shows
  // that no finding gets its own mark on this road.
  const auto says_unverified = [](const std::string& l) { return l.find("nverified") != std::string::npos; };
  EXPECT_EQ(std::count_if(whole.begin(), whole.end(), says_unverified), 1);
  // When no finding shows code the note is left out, so the output equals the fully checked one.
  EXPECT_EQ(render({no_code}, Value::object(), "github", VexMarks::none_checked()),
            render({no_code}, Value::object(), "github", kVexCheckedAll));
}

// A reviewer's text cannot make a line that reads as the listing's own: a
// heading, a code block or the absence of a Vex mark. Paths stay on their
// line; every further line of an issue or suggestion is indented under its
// label and marked (empty ones too), and so is every code line.
TEST(RenderFindings, AReviewersTextCannotPassForTheListingsOwnLines) {
  // The path holds a line feed and a fake heading. The heading row shows it in quotes with the LF
  // escaped, so it stays on the finding's own line.
  ConsolidatedFinding f = finding("a.py\n[9] HIGH \u2014 fake.py:1  (zara)", 1, "high", {"zara"});
  // Further issue lines, the empty second one included, are indented 17 spaces under the label's
  // text and marked with the bar, so a copied heading cannot start a line.
  f.issue = "First line\n\nAlso raised by kai (security, line 2): second\n[2] HIGH \u2014 a.py:1  (kai)";
  // The suggestion's further lines imitate a code header, a code row and a Vex row. The mark and
  // the indent set them apart from the real rows.
  f.suggestion = "Quote it.\n     Code (1 line replaced):\n       run(cmd, shell=True)\nVex:        unverified";
  // A line feed or line separator inside one code element is escaped, which keeps each element on
  // one row. The third element only looks like a position row.
  f.code_replacement = std::vector<std::string>{"a = 1\nb = 2", "c\u2028d", "     Position:   ok"};
  f.replacement_line_count = 2;
  const std::vector<std::string> lines = render({f}, Value::object(), "github", VexMarks::per_finding({"no verdict"}));
  const std::string mark = "\u2502 ";
  const std::string under(17, ' ');
  // Rows 4 to 19 run from the empty line before the heading to the position row. min keeps the
  // slice inside a short result.
  const std::vector<std::string> block(lines.begin() + 4, lines.begin() + std::min<std::size_t>(lines.size(), 20));
  EXPECT_EQ(block, (std::vector<std::string>{
                       "",
                       "[1] HIGH \u2014 \"a.py\\n[9] HIGH \u2014 fake.py:1  (zara)\":1  (zara)",
                       "     Issue:      First line",
                       under + mark,
                       under + mark + "Also raised by kai (security, line 2): second",
                       under + mark + "[2] HIGH \u2014 a.py:1  (kai)",
                       "     Suggestion: Quote it.",
                       under + mark + "     Code (1 line replaced):",
                       under + mark + "       run(cmd, shell=True)",
                       under + mark + "Vex:        unverified",
                       "     Code (2 lines replaced):",
                       "       " + mark + "a = 1\\nb = 2",
                       "       " + mark + "c\\u2028d",
                       "       " + mark + "     Position:   ok",
                       "     Vex:        unverified \u2014 no verdict",
                       "     Position:   \u26a0\ufe0f  PositionStatus.OUT_OF_HUNK  \u2014 line 1 does not appear in any "
                       "diff hunk",
                   }));
}

// What starts a line anywhere but at a line feed (CR, U+2028, U+2029) and
// what a terminal acts on (ESC) are escaped in every part of a finding's
// block: further lines of an issue, Vex's reason, the diff's own lines and
// the text after a hunk header, which is the file's.
TEST(RenderFindings, NoPartOfAFindingsBlockBreaksItsLine) {
  // The section has a paragraph separator in a line before the header and a line separator in the
  // header's trailing text and in an added line. It also has a lone CR in another added line and
  // an ESC in a context line.
  Value diff_by_file = Value::object();
  diff_by_file["a.py"] =
      "diff --git a/a.py b/a.py\nrename from x\u2029y\n@@ -1,2 +1,3 @@ def f():\u2028[9] HIGH\n"
      "+one\u2028two\n+a\rb\n ctx\x1b[2K\n";
  ConsolidatedFinding f = finding("a.py", 1, "high", {"zara"});
  // Split at LF, the issue's second and third lines start with a CR and a line separator. Both of
  // these, and the ESC, are shown escaped.
  f.issue = "First\n\r[9] HIGH \u2014 x\n\u2028[9] HIGH \u2014 y\x1b[1A";
  f.code_replacement = std::vector<std::string>{"two"};
  f.replacement_line_count = 1;
  // Vex's reason holds a line feed, so it is shown escaped on the Vex row.
  const std::vector<std::string> lines =
      render({f}, diff_by_file, "github", VexMarks::per_finding({"Vex job 0 said\n[9] HIGH"}));
  // The last six rows without the final empty one: the pre-header line numbered 0, the header and
  // three numbered lines. The pre-header line's first character stands in the sigil column, which
  // gives "r ename".
  const std::vector<std::string> tail(lines.end() - 6, lines.end() - 1);
  // Rows 6 to 8 are the issue's first line and its two further lines. That puts the Vex row at 12,
  // after the suggestion, the code header and one code row.
  const std::vector<std::string> issue(lines.begin() + 6, lines.begin() + 9);
  EXPECT_EQ(issue, (std::vector<std::string>{"     Issue:      First",
                                             "                 \u2502 \\r[9] HIGH \u2014 x",
                                             "                 \u2502 \\u2028[9] HIGH \u2014 y\\x1b[1A"}));
  EXPECT_EQ(lines[12], "     Vex:        unverified \u2014 Vex job 0 said\\n[9] HIGH");
  EXPECT_EQ(tail, (std::vector<std::string>{"            0 r ename from x\\u2029y",
                                            "       @@ -1,2 +1,3 @@ def f():\\u2028[9] HIGH",
                                            "     >>>    1 + one\\u2028two", "            2 + a\\rb",
                                            "            3   ctx\\x1b[2K"}));
}

// Even with no findings, the rules, the banner with its platform and the final empty message are
// written.
TEST(RenderFindings, AnEmptyListWritesTheBannerAndTheFinalEmptyMessage) {
  EXPECT_EQ(render({}, Value::object(), "gitlab", kVexCheckedAll),
            (std::vector<std::string>{"", kRule, "  FINDINGS \u2014 0 total  [platform=gitlab]", kRule, ""}));
}

// a.py's entry is an empty text and is shown like an absent file. b.py's entry is a number, which
// throws before any of b.py's rows and before the final empty message.
TEST(RenderFindings, ADiffEntryThatIsNotATextEndsTheListingBeforeItsFinding) {
  Value diff_by_file = Value::object();
  diff_by_file["a.py"] = "";
  diff_by_file["b.py"] = 5;
  setup_local_logging();
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(render_findings({finding("a.py", 1, "high", {"leo"}), finding("b.py", 1, "high", {"leo"})},
                               diff_by_file, "github", kVexCheckedAll),
               base::TypeError);
  const auto records = parse_channel_output(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "     Hunk context: (file not in diff)");  // a.py's last line; b.py has none
}

// --- the hunk context --------------------------------------------------------------

TEST(HunkContext, NumbersLinesByTheListingsRule) {
  struct Case {
    const char* name;
    std::string diff;
    std::int64_t line;
    std::vector<Entry> expected;
  };
  // Trace of the fourth case: the header sets the counter to 1, then " a" takes 1, "+++counter" 2,
  // "---x" 3 without advancing, " b" 3 and "+c" 4. In the header-without-start case, the header
  // line itself takes 0 and advances, so " x" takes 1. In the last case " c" keeps
  // 9223372036854775807.
  const std::vector<Case> cases = {
      {"lines before the first header count from 0; the header resets",
       "diff --git a/n b/n\nnew file mode 100644\nindex 0000000..1111111\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@\n+a\n+b\n",
       1,
       {{"diff", 0, "new file mode 100644"}, {"hdr", 0, "@@ -0,0 +1,2 @@"}, {"diff", 1, "+a"}, {"diff", 2, "+b"}}},
      {"a rename without hunks, far from the line", "diff --git a/x b/y\nsimilarity index 100%\nrename from x\nrename to y\n",
       10, {}},
      {"no newline markers are skipped",
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n", 1,
       {{"hdr", 0, "@@ -1 +1 @@"}, {"diff", 1, "-a"}, {"diff", 1, "+b"}}},
      {"content that looks like a file header counts inside a hunk",
       "@@ -1,2 +1,3 @@\n a\n+++counter\n---x\n b\n+c\n", 3,
       {{"hdr", 0, "@@ -1,2 +1,3 @@"}, {"diff", 1, " a"}, {"diff", 2, "+++counter"}, {"diff", 3, "---x"},
        {"diff", 3, " b"}, {"diff", 4, "+c"}}},
      {"file-header lines between hunks are skipped",
       "@@ -1 +1 @@\n-a\n+b\ndiff --git a/q b/q\nindex 1..2\n--- a/q\n+++ b/q\n@@ -5 +5 @@\n-c\n+d\n", 3,
       {{"hdr", 0, "@@ -1 +1 @@"}, {"diff", 1, "-a"}, {"diff", 1, "+b"}, {"hdr", 0, "@@ -5 +5 @@"}, {"diff", 5, "-c"},
        {"diff", 5, "+d"}}},
      {"an empty line is a context line", "@@ -1,3 +1,3 @@\n a\n\n c\n", 2,
       {{"hdr", 0, "@@ -1,3 +1,3 @@"}, {"diff", 1, " a"}, {"diff", 2, ""}, {"diff", 3, " c"}}},
      {"lines end at LF only, a CR before it going with it",
       "@@ -1,3 +1,3 @@\r\n a\fb\x0b\xe2\x80\xa8\r c\r\n d\n e\r", 2,
       {{"hdr", 0, "@@ -1,3 +1,3 @@"}, {"diff", 1, " a\fb\x0b\xe2\x80\xa8\r c"}, {"diff", 2, " d"},
        {"diff", 3, " e\r"}}},
      {"a header without a new start is a plain line", "@@ -1 + @@\n x\n", 1, {{"diff", 0, "@@ -1 + @@"}, {"diff", 1, " x"}}},
      {"only lines within 4 of the reported line",
       "@@ -1,12 +1,12 @@\n 1\n 2\n 3\n 4\n 5\n 6\n 7\n 8\n 9\n 10\n 11\n 12\n", 6,
       {{"hdr", 0, "@@ -1,12 +1,12 @@"}, {"diff", 2, " 2"}, {"diff", 3, " 3"}, {"diff", 4, " 4"}, {"diff", 5, " 5"},
        {"diff", 6, " 6"}, {"diff", 7, " 7"}, {"diff", 8, " 8"}, {"diff", 9, " 9"}, {"diff", 10, " 10"}}},
      {"the largest numbers do not wrap", "@@ -1 +9223372036854775806,2 @@\n a\n b\n c\n", 9223372036854775807,
       {{"hdr", 0, "@@ -1 +9223372036854775806,2 @@"}, {"diff", 9223372036854775806, " a"},
        {"diff", 9223372036854775807, " b"}, {"diff", 9223372036854775807, " c"}}},
  };
  // In the fifth case, "-a" and "+b" use up the one-line counts of "@@ -1 +1 @@", so the
  // file-header lines after them are skipped. In the fourth case, the same prefixes fall inside
  // the counted body and are numbered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::FileDiffLines(c.diff).context(c.line), c.expected);
  }
  // One walk serves every reported line of the file.
  const detail::FileDiffLines lines(cases[0].diff);
  EXPECT_EQ(lines.context(1), cases[0].expected);
  EXPECT_EQ(lines.context(40), (std::vector<Entry>{{"hdr", 0, "@@ -0,0 +1,2 @@"}}));
}

// Width is counted in characters, not bytes: 30 two-byte letters and 29 of the 40 x's make the 59
// characters shown after the sigil.
TEST(RenderFindings, ShowsALongLineAsItsSigilAndFiftyNineCharacters) {
  // 70 characters after the sigil, the first 30 of them two-byte letters.
  std::string body;
  for (int i = 0; i < 30; ++i) body += "\xc3\xa9";
  body += std::string(40, 'x');
  Value diff_by_file = Value::object();
  diff_by_file["a.py"] = "@@ -0,0 +1 @@\n+" + body + "\n";
  const std::vector<std::string> lines = render({finding("a.py", 1, "high", {"leo"})}, diff_by_file, "github", kVexCheckedAll);
  std::string shown;
  for (int i = 0; i < 30; ++i) shown += "\xc3\xa9";
  shown += std::string(29, 'x');
  ASSERT_GE(lines.size(), 3u);
  // The second row from the end, just before the final empty message.
  EXPECT_EQ(lines[lines.size() - 2], "     >>>    1 + " + shown);
  EXPECT_EQ(lines[lines.size() - 3], "       @@ -0,0 +1 @@");
}

// A binary notice has no hunk header, so its lines are numbered from 0, with the index line
// skipped.
TEST(RenderFindings, ANoticeWithoutHunksShowsNoDiffFound) {
  Value diff_by_file = Value::object();
  diff_by_file["img.bin"] = "diff --git a/img.bin b/img.bin\nindex 1..2 100644\nBinary files a/img.bin and b/img.bin differ\n";
  const auto far = render({finding("img.bin", 10, "high", {"leo"})}, diff_by_file, "github", kVexCheckedAll);
  EXPECT_EQ(far[far.size() - 2], "     Hunk context: (no diff found for this file)");
  const auto near = render({finding("img.bin", 2, "high", {"leo"})}, diff_by_file, "github", kVexCheckedAll);
  EXPECT_EQ(near[near.size() - 3], "     Hunk context (\u00b14 lines around :2):");
  EXPECT_EQ(near[near.size() - 2], "            0 B inary files a/img.bin and b/img.bin differ");
}

}  // namespace
}  // namespace zelvo::skill
