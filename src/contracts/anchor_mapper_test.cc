/*
 * Tests diff classification, parsing, the section index, the mappers' trace and parameters, and
 * the factory. A table of small diffs, each built to show one rule, runs through calculate, and
 * its reason helpers reproduce decide's messages word for word. The index test checks that
 * DiffSectionIndex answers like calculate over a wide span of lines and counts. A seeded random
 * test checks that line cutting matches base::split_lines. TraceCapture hooks the shared logger so
 * that the resolve tests can compare every position-channel line.
 */
#include "contracts/anchor_mapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"
#include "logging/channel_setup.h"
#include "logging/log.h"

namespace zelvo::contracts {

// Readable failures.
void PrintTo(const PositionResult& r, std::ostream* os) {
  *os << "{" << r.file_path << ", " << (r.start_line ? std::to_string(*r.start_line) : "None") << ", "
      << (r.end_line ? std::to_string(*r.end_line) : "None") << ", " << status_value(r.status) << ", "
      << r.reason << "}";
}
// Found by gtest through argument-dependent lookup, so failed comparisons print the fields instead
// of bytes. Absent lines print as None.
void PrintTo(const PlatformPosition& p, std::ostream* os) {
  *os << "{" << p.file_path << ", " << status_value(p.status) << ", " << p.reason << ", "
      << (p.start_line ? std::to_string(*p.start_line) : "None") << ", "
      << (p.end_line ? std::to_string(*p.end_line) : "None") << "}";
}

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// These reason builders must match the text in decide exactly, since results are compared whole.
std::string plus(std::int64_t n) { return "line " + std::to_string(n) + " is a '+' line in the diff"; }
std::string ctx(std::int64_t n) {
  return "line " + std::to_string(n) + " is a context (' ') line \xE2\x80\x94 not anchorable";
}
std::string rem(std::int64_t n) {
  return "line " + std::to_string(n) + " is a removed ('-') line in the old file";
}
std::string inferred(std::int64_t n, const std::string& hunk) {
  return "line " + std::to_string(n) + " inferred as '+' from pure-addition hunk " + hunk +
         " (snippet truncated before this line)";
}
std::string out(std::int64_t n) { return "line " + std::to_string(n) + " does not appear in any diff hunk"; }

std::string repeat(const std::string& line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

// Diffs used by the table and by the index agreement test.
const std::string kNewFile = "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n";
const std::string kTruncated = "@@ -0,0 +1,40 @@\n" + repeat("+x\n", 10);
const std::string kHeaderOnly = "@@ -0,0 +7 @@";
const std::string kRemoved = "@@ -1,3 +1,1 @@\n-a\n-b\n c\n";
const std::string kContextBeatsRange = "@@ -1,2 +1,2 @@\n a\n b\n@@ -0,0 +1,5 @@\n+x\n";
const std::string kPlusPlusContent = "@@ -5,2 +5,3 @@\n ctx\n+++i;\n ctx2\n";
const std::string kMinusMinusContent = "@@ -5,3 +5,2 @@\n a\n b\n--- comment\n@@ -20,1 +19,1 @@\n-- lua\n+-- lua!\n";
const std::string kTwoFiles =
    "diff --git a/x b/x\nindex 1111111..2222222 100644\n--- a/x\n+++ b/x\n@@ -1,1 +1,2 @@\n a\n+b\n"
    "diff --git a/y b/y\nnew file mode 100644\n--- /dev/null\n+++ b/y\n@@ -0,0 +11,1 @@\n+z\n";
const std::string kNoNewline = "@@ -1,2 +1,2 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n c\n";
const std::string kBackslash = "@@ -1,1 +1,2 @@\n a\n\\x\n+b\n";
const std::string kCrLf = "@@ -1,2 +1,3 @@\r\n a\r\n+b\r\n c\r\n";
// A lone CR inside a context, a removed and an added line is text.
const std::string kLoneCr = "@@ -1,3 +1,3 @@\n a\rb\n-c\rd\n+x\ry\n f\r\n";
const std::string kInLineSeparators = "@@ -1,2 +1,3 @@\n a\fb\x0b" "c\n+d\xE2\x80\xA8+e\n f\n";
const std::string kEmptyLine = "@@ -1,3 +1,3 @@\n a\n\n b\n";
const std::string kPastCount = "@@ -1,1 +1,1 @@\n a\n+b\n c\n+++ b/next\n";
const std::string kIndentedHeader = "@@ -1,1 +1,1 @@\n a\n @@ -9,1 +9,1 @@\n+b\n";
const std::string kPreamble = " x\n+y\n-z\n";
const std::string kOverflowHeader = "@@ -1,1 +1,1 @@\n a\n@@ -5,1 +18446744073709551617,1 @@\n+x\n";
// The only header fails to parse, so no hunk is recorded and "+a" is dropped as preamble.
const std::string kOverflowOnly = "@@ -1,1 +99999999999999999999,2 @@\n+a\n";
// "+a" is the maximum line. "+b" goes one past it in the unsigned counter, and Collector drops
// that number.
const std::string kMaxStart = "@@ -0,0 +9223372036854775807,1 @@\n+a\n+b\n";
const std::string kInsertion = "@@ -10,0 +11,3 @@\n+a\n@@ -30,0 +12,9 @@\n";
const std::string kTruncatedEdit = "@@ -1,2 +1,40 @@\n a\n";

// One calculate call: the diff, reported line and replacement count, with the whole expected
// result.
struct Case {
  const char* name;
  const std::string* diff;
  std::int64_t n;
  std::int64_t rlc;
  PositionStatus status;
  std::optional<std::int64_t> start, end;
  std::string reason;
};

TEST(Calculate, Table) {
  using S = PositionStatus;
  const std::string empty;
  const std::optional<std::int64_t> none;
  // Each case uses the path "src/a.py", and the expected result is rebuilt from the case's fields.
  const Case cases[] = {
      {"empty", &empty, 1, 1, S::OUT_OF_HUNK, none, none, out(1)},
      {"preamble_only", &kPreamble, 1, 1, S::OUT_OF_HUNK, none, none, out(1)},
      {"new_file_1", &kNewFile, 1, 1, S::ANCHORED, 1, 1, plus(1)},
      {"new_file_3", &kNewFile, 3, 1, S::ANCHORED, 3, 3, plus(3)},
      {"new_file_4", &kNewFile, 4, 1, S::OUT_OF_HUNK, none, none, out(4)},
      {"truncated_seen", &kTruncated, 10, 1, S::ANCHORED, 10, 10, plus(10)},
      {"truncated_inferred", &kTruncated, 25, 1, S::ANCHORED, 25, 25, inferred(25, "@@ -0,0 +1,40 @@")},
      {"truncated_past", &kTruncated, 41, 1, S::OUT_OF_HUNK, none, none, out(41)},
      {"header_only", &kHeaderOnly, 7, 1, S::ANCHORED, 7, 7, inferred(7, "@@ -0,0 +7,1 @@")},
      {"header_only_past", &kHeaderOnly, 8, 1, S::OUT_OF_HUNK, none, none, out(8)},
      {"insertion_inferred", &kInsertion, 13, 1, S::ANCHORED, 13, 13, inferred(13, "@@ -10,0 +11,3 @@")},
      {"first_pure_hunk_wins", &kInsertion, 12, 1, S::ANCHORED, 12, 12, inferred(12, "@@ -10,0 +11,3 @@")},
      {"later_pure_hunk", &kInsertion, 20, 1, S::ANCHORED, 20, 20, inferred(20, "@@ -30,0 +12,9 @@")},
      {"truncated_edit_never_inferred", &kTruncatedEdit, 25, 1, S::OUT_OF_HUNK, none, none, out(25)},
      {"context_beats_removed", &kRemoved, 1, 1, S::CONTEXT_LINE, none, none, ctx(1)},
      {"removed", &kRemoved, 2, 1, S::REMOVED_LINE, none, none, rem(2)},
      {"removed_hunk_not_pure", &kRemoved, 3, 1, S::OUT_OF_HUNK, none, none, out(3)},
      {"added_beats_context", &kContextBeatsRange, 1, 1, S::ANCHORED, 1, 1, plus(1)},
      {"context_beats_pure_range", &kContextBeatsRange, 2, 1, S::CONTEXT_LINE, none, none, ctx(2)},
      {"pure_range_after_context", &kContextBeatsRange, 3, 1, S::ANCHORED, 3, 3, inferred(3, "@@ -0,0 +1,5 @@")},
      // "+++i;" inside the counted body is an added line, not a file header.
      {"plus_plus_content", &kPlusPlusContent, 6, 1, S::ANCHORED, 6, 6, plus(6)},
      {"plus_plus_next_context", &kPlusPlusContent, 7, 1, S::CONTEXT_LINE, none, none, ctx(7)},
      {"minus_minus_content", &kMinusMinusContent, 7, 1, S::REMOVED_LINE, none, none, rem(7)},
      {"minus_minus_then_added", &kMinusMinusContent, 19, 1, S::ANCHORED, 19, 19, plus(19)},
      {"minus_minus_removed_old", &kMinusMinusContent, 20, 1, S::REMOVED_LINE, none, none, rem(20)},
      // Outside a counted body the file headers are skipped.
      {"two_files_first", &kTwoFiles, 2, 1, S::ANCHORED, 2, 2, plus(2)},
      {"two_files_mode_line_is_context", &kTwoFiles, 3, 1, S::CONTEXT_LINE, none, none, ctx(3)},
      {"two_files_second", &kTwoFiles, 11, 1, S::ANCHORED, 11, 11, plus(11)},
      {"past_count_header_skipped", &kPastCount, 4, 1, S::OUT_OF_HUNK, none, none, out(4)},
      {"past_count_added", &kPastCount, 2, 1, S::ANCHORED, 2, 2, plus(2)},
      {"past_count_context", &kPastCount, 3, 1, S::CONTEXT_LINE, none, none, ctx(3)},
      {"no_newline_marker", &kNoNewline, 1, 1, S::ANCHORED, 1, 1, plus(1)},
      {"no_newline_marker_context", &kNoNewline, 2, 1, S::CONTEXT_LINE, none, none, ctx(2)},
      {"backslash_never_counts", &kBackslash, 2, 1, S::ANCHORED, 2, 2, plus(2)},
      {"crlf", &kCrLf, 2, 1, S::ANCHORED, 2, 2, plus(2)},
      {"crlf_context", &kCrLf, 3, 1, S::CONTEXT_LINE, none, none, ctx(3)},
      {"lone_cr", &kLoneCr, 2, 1, S::ANCHORED, 2, 2, plus(2)},
      {"lone_cr_context", &kLoneCr, 1, 1, S::CONTEXT_LINE, none, none, ctx(1)},
      {"lone_cr_last_context", &kLoneCr, 3, 1, S::CONTEXT_LINE, none, none, ctx(3)},
      {"lone_cr_past", &kLoneCr, 4, 1, S::OUT_OF_HUNK, none, none, out(4)},
      {"ff_vt_ls_inside_lines", &kInLineSeparators, 2, 1, S::ANCHORED, 2, 2, plus(2)},
      {"ff_vt_ls_inside_lines_ctx", &kInLineSeparators, 3, 1, S::CONTEXT_LINE, none, none, ctx(3)},
      {"empty_line_is_context", &kEmptyLine, 2, 1, S::CONTEXT_LINE, none, none, ctx(2)},
      {"indented_header_is_context", &kIndentedHeader, 2, 1, S::CONTEXT_LINE, none, none, ctx(2)},
      {"indented_header_no_reset", &kIndentedHeader, 3, 1, S::ANCHORED, 3, 3, plus(3)},
      {"overflow_header_is_no_header", &kOverflowHeader, 3, 1, S::ANCHORED, 3, 3, plus(3)},
      {"overflow_header_is_context", &kOverflowHeader, 2, 1, S::CONTEXT_LINE, none, none, ctx(2)},
      {"overflow_only", &kOverflowOnly, 1, 1, S::OUT_OF_HUNK, none, none, out(1)},
      {"max_start", &kMaxStart, kMax, 5, S::ANCHORED, kMax, kMax, plus(kMax)},
      {"negative_line", &kNewFile, -1, 1, S::OUT_OF_HUNK, none, none, out(-1)},
      // Ranges: end = start + count - 1 for any count, no test made; a
      // count of 0 (an insertion) ends one line above the start.
      {"range", &kNewFile, 2, 3, S::ANCHORED, 2, 4, plus(2)},
      {"range_past_file", &kNewFile, 3, 10, S::ANCHORED, 3, 12, plus(3)},
      {"range_zero", &kNewFile, 2, 0, S::ANCHORED, 2, 1, plus(2)},
      {"range_negative", &kNewFile, 2, -5, S::ANCHORED, 2, -4, plus(2)},
      {"range_zero_inferred", &kTruncated, 30, 0, S::ANCHORED, 30, 29, inferred(30, "@@ -0,0 +1,40 @@")},
      // Saturated at the 64-bit bounds.
      {"range_huge", &kNewFile, 2, kMax, S::ANCHORED, 2, kMax, plus(2)},
      {"range_most_negative", &kNewFile, 1, kMin, S::ANCHORED, 1, kMin, plus(1)},
      {"range_most_negative_from_2", &kNewFile, 2, kMin, S::ANCHORED, 2, kMin + 1, plus(2)},
      {"range_inferred", &kTruncated, 30, 4, S::ANCHORED, 30, 33, inferred(30, "@@ -0,0 +1,40 @@")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PositionResult r = calculate(*c.diff, c.n, "src/a.py", c.rlc);
    EXPECT_EQ(r, (PositionResult{"src/a.py", c.start, c.end, c.status, c.reason}));
  }
}

TEST(ParseDiff, SetsAndHunks) {
  const ParsedDiff a = parse_diff(kRemoved);
  EXPECT_EQ(a.minus_old, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(a.context_new, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(a.plus_new.empty());
  // An omitted count reads as 1, and trailing text after the closing @@ is ignored.
  const ParsedDiff b = parse_diff("@@ -5 +5 @@ def f():\n");
  EXPECT_EQ(b.hunks, (std::vector<Hunk>{{5, 1, 5, 1}}));
  const ParsedDiff c = parse_diff(kPlusPlusContent);
  EXPECT_EQ(c.context_new, (std::vector<std::int64_t>{5, 7}));
  EXPECT_EQ(c.plus_new, (std::vector<std::int64_t>{6}));
  EXPECT_TRUE(parse_diff(kOverflowOnly).hunks.empty());
}

TEST(DiffSectionIndex, AgreesWithCalculateOnEveryLine) {
  std::string generated;
  // Twenty generated hunks with drifting new starts. Every fifth one has a new count of 0 and no
  // body, and the others mix context, removed, added, marker and header-looking lines.
  for (int h = 0; h < 20; ++h) {
    const int start = 1 + h * 50;
    generated += "@@ -" + std::to_string(start) + ",6 +" + std::to_string(start + h) + (h % 5 == 0 ? ",0" : ",7") +
                 " @@ section\n";
    generated += h % 5 == 0 ? "" : " a\n-b\n+c\n+++d\n--- e\n f\n\\ No newline at end of file\n g\n+h\n";
  }
  const std::string diffs[] = {kNewFile,   kTruncated, kHeaderOnly, kRemoved,        kContextBeatsRange,
                               kPlusPlusContent, kMinusMinusContent, kTwoFiles, kNoNewline, kCrLf,
                               kLoneCr,    kEmptyLine, kPastCount,  kIndentedHeader, kOverflowHeader,
                               kInsertion, kTruncatedEdit, generated, ""};
  for (const std::string& diff : diffs) {
    const DiffSectionIndex index(diff);
    // Lines from -1 to 1100 cover negatives and everything past each diff, and the counts 1, 3 and
    // 0 cover single lines, ranges and inverted ranges.
    for (std::int64_t n = -1; n <= 1100; ++n) {
      for (std::int64_t rlc : {1, 3, 0}) {
        ASSERT_EQ(index.classify(n, "f.c", rlc), calculate(diff, n, "f.c", rlc))
            << "line " << n << " rlc " << rlc << " of:\n"
            << diff;
      }
    }
  }
}

// Lines end at LF only (a CR before it goes with it), exactly as
// base::split_lines cuts them; checked on random texts against a walk over
// split_lines.
TEST(ParseDiff, CutsLinesLikeSplitLines) {
  // A fixed seed keeps the 2000 random bodies the same on every run.
  std::mt19937 rng(99);
  // The tokens can put no '-' and no "+++" at a line's start, so neither removed lines nor file
  // headers can arise.
  const char* const tokens[] = {"+a", " b", "c", "\n", "\r", "\r\n", "\f", "\v", "\xE2\x80\xA8", "\xC2\x85", "+\f"};
  for (int round = 0; round < 2000; ++round) {
    std::string body;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) body += tokens[rng() % std::size(tokens)];
    std::vector<std::int64_t> plus_new, context_new;
    std::int64_t cur = 1;
    // One counter for all lines: added and context lines alike advance the new-file number, and
    // the tokens form no removed lines.
    for (std::string_view line : base::split_lines(body)) {
      (base::starts_with(line, "+") ? plus_new : context_new).push_back(cur++);
    }
    // Counts of 0: no counted body, so every line is numbered by its first character.
    const ParsedDiff parsed = parse_diff("@@ -1,0 +1,0 @@\n" + body);
    ASSERT_EQ(parsed.plus_new, plus_new) << base::quoted(body);
    ASSERT_EQ(parsed.context_new, context_new) << base::quoted(body);
  }
}

// Collects the position channel's lines through the engine's proxy hook.
class TraceCapture {
 public:
  // Every position-channel line is routed to lines_; the destructor installs an empty hook again.
  TraceCapture() {
    logging::channels();
    logging::ZelvoLogger::shared().setup([this](const std::string& line) { lines_.push_back(line); });
  }
  ~TraceCapture() { logging::ZelvoLogger::shared().setup({}); }
  // The messages, each checked to be an INFO line of the position channel.
  std::vector<std::string> messages(const std::vector<std::string>& expected) const {
    std::vector<std::string> got;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      // Every captured line must be an INFO line of the position channel.
      EXPECT_NE(lines_[i].find("[position] INFO ("), std::string::npos) << lines_[i];
      // A line that ends with the expected message is replaced by that message, and any other line
      // is kept whole, so a mismatch prints the actual trace line.
      if (i < expected.size() && base::ends_with(lines_[i], ") " + expected[i])) got.push_back(expected[i]);
      else got.push_back(lines_[i]);
    }
    return got;
  }

 private:
  std::vector<std::string> lines_;
};

TEST(AnchorMapperResolve, BlankDiffWritesThreeLines) {
  TraceCapture capture;
  const auto mapper = get_anchor_mapper("github");
  // "   \n" is blank, so resolve stops after three lines. Its length is 4 code points.
  const PlatformPosition p = mapper->resolve(12, "   \n", "a.py");
  const std::vector<std::string> expected = {
      "[pos] \xE2\x95\x90\xE2\x95\x90\xE2\x95\x90 resolve START \xE2\x95\x90\xE2\x95\x90\xE2\x95\x90  "
      "adapter=GitHubAnchorMapper  file=a.py  reported_line=12  rlc=1",
      "[pos] diff_length=4 chars  diff_empty=True",
      "[pos] \xE2\x9C\x97 UNANCHORED \xE2\x80\x94 diff is empty; reported_line=12 \xE2\x86\x92 summary_sink",
  };
  EXPECT_EQ(capture.messages(expected), expected);
  EXPECT_EQ(p, (PlatformPosition{"a.py", PositionStatus::OUT_OF_HUNK,
                                 "diff is empty \xE2\x80\x94 no hunks to resolve against", std::nullopt,
                                 std::nullopt}));
}

TEST(AnchorMapperResolve, AnchoredLineWritesClassifyAndAnchoredLines) {
  TraceCapture capture;
  const auto mapper = get_anchor_mapper("gitlab");
  // The header covers 41 to 45, and 42 is the body's second added line. With 3 replacement lines
  // the range ends at 44.
  const std::string diff = "@@ -40,0 +41,5 @@\n+a\n+b\n+\xC3\xA9\n";
  const PlatformPosition p = mapper->resolve(42, diff, "src/x.py", nullptr, 3);
  const std::vector<std::string> expected = {
      "[pos] \xE2\x95\x90\xE2\x95\x90\xE2\x95\x90 resolve START \xE2\x95\x90\xE2\x95\x90\xE2\x95\x90  "
      "adapter=GitLabAnchorMapper  file=src/x.py  reported_line=42  rlc=3",
      "[pos] diff_length=" + std::to_string(diff.size() - 1) + " chars  diff_empty=False",
      "[pos] classify \xE2\x86\x92 status=anchored  reason=line 42 is a '+' line in the diff",
      "[pos] \xE2\x9C\x93 ANCHORED  \xE2\x86\x92  start=42  end=44  rlc=3",
  };
  EXPECT_EQ(capture.messages(expected), expected);
  EXPECT_EQ(p, (PlatformPosition{"src/x.py", PositionStatus::ANCHORED, plus(42), 42, 44}));
}

TEST(AnchorMapperResolve, ContextLineGoesToTheSummary) {
  TraceCapture capture;
  const auto mapper = get_anchor_mapper("bitbucket");
  const PlatformPosition p = mapper->resolve(1, kRemoved, "b.py");
  const std::vector<std::string> expected = {
      "[pos] \xE2\x95\x90\xE2\x95\x90\xE2\x95\x90 resolve START \xE2\x95\x90\xE2\x95\x90\xE2\x95\x90  "
      "adapter=BitbucketAnchorMapper  file=b.py  reported_line=1  rlc=1",
      "[pos] diff_length=" + std::to_string(kRemoved.size()) + " chars  diff_empty=False",
      "[pos] classify \xE2\x86\x92 status=context_line  reason=" + ctx(1),
      "[pos] \xE2\x9C\x97 UNANCHORED \xE2\x86\x92 summary_sink",
  };
  EXPECT_EQ(capture.messages(expected), expected);
  EXPECT_EQ(p, (PlatformPosition{"b.py", PositionStatus::CONTEXT_LINE, ctx(1), std::nullopt, std::nullopt}));
}

// Implements both interfaces, so make_gitlab's cross-cast finds it, and records the PR number of
// each call.
class FakeGitLab : public VcsAdapter, public MrVersionShaSource {
 public:
  explicit FakeGitLab(std::vector<std::string> reply) : reply_(std::move(reply)) {}
  std::vector<std::string> get_mr_version_shas(std::int64_t pr_number) override {
    calls.push_back(pr_number);
    return reply_;
  }
  std::vector<std::int64_t> calls;

 private:
  std::vector<std::string> reply_;
};

class OtherAdapter : public VcsAdapter {};

TEST(GetAnchorMapper, FactoriesAndKeys) {
  const auto a = get_anchor_mapper("github");
  const auto b = get_anchor_mapper("github");
  // Two calls give two distinct instances.
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(dynamic_cast<GitHubAnchorMapper*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<BitbucketAnchorMapper*>(get_anchor_mapper("bitbucket").get()), nullptr);
  EXPECT_THROW(get_anchor_mapper("GitHub"), base::KeyError);
  EXPECT_THROW(get_anchor_mapper("gitea"), base::KeyError);

  FakeGitLab gl({"base1", "head1", "start1"});
  const PRContext ctx7{7};
  const auto m = get_anchor_mapper("gitlab", &ctx7, &gl);
  EXPECT_EQ(gl.calls, (std::vector<std::int64_t>{7}));
  const PlatformPosition pos{"p.py", PositionStatus::ANCHORED, "r", 10, 12};
  EXPECT_EQ(base::json_dumps_line(m->to_api_params(pos)),
            R"({"position_type": "text", "base_sha": "base1", "head_sha": "head1", "start_sha": "start1", )"
            R"("new_path": "p.py", "old_path": "p.py", "new_line": 10})");

  // Without a context the factory asks for PR number 0.
  get_anchor_mapper("gitlab", nullptr, &gl);
  EXPECT_EQ(gl.calls, (std::vector<std::int64_t>{7, 0}));

  OtherAdapter other;
  // A null adapter and an adapter without MrVersionShaSource both leave every SHA empty.
  for (VcsAdapter* adapter : {static_cast<VcsAdapter*>(nullptr), static_cast<VcsAdapter*>(&other)}) {
    const auto plain = get_anchor_mapper("gitlab", &ctx7, adapter);
    const auto* gitlab = dynamic_cast<GitLabAnchorMapper*>(plain.get());
    ASSERT_NE(gitlab, nullptr);
    EXPECT_EQ(gitlab->base_sha() + gitlab->head_sha() + gitlab->start_sha(), "");
  }

  // Two values or four values are both refused with ValueError.
  FakeGitLab two({"a", "b"});
  EXPECT_THROW(get_anchor_mapper("gitlab", &ctx7, &two), base::ValueError);
  FakeGitLab four({"a", "b", "c", "d"});
  EXPECT_THROW(get_anchor_mapper("gitlab", &ctx7, &four), base::ValueError);
}

TEST(ToApiParams, PreconditionsOnEveryPlatform) {
  struct Bad {
    PlatformPosition pos;
    std::string message;
  };
  // One position for each check in validate_anchored, each with the exact message its check
  // produces.
  const Bad bad[] = {
      {{"a", PositionStatus::OUT_OF_HUNK, "r", std::nullopt, std::nullopt},
       "to_api_params requires ANCHORED status, got PositionStatus.OUT_OF_HUNK"},
      {{"a", PositionStatus::REMOVED_LINE, "r", 3, 3}, "to_api_params requires ANCHORED status, got PositionStatus.REMOVED_LINE"},
      {{"a", PositionStatus::ANCHORED, "r", std::nullopt, 12},
       "start_line and end_line must be non-None when ANCHORED, got start=None end=12"},
      {{"a", PositionStatus::ANCHORED, "r", 10, 9}, "Invalid range: end_line=9 < start_line=10"},
  };
  for (const char* platform : {"github", "gitlab", "bitbucket"}) {
    const auto mapper = get_anchor_mapper(platform);
    for (const Bad& b : bad) {
      try {
        mapper->to_api_params(b.pos);
        ADD_FAILURE() << platform << ": no error for " << b.message;
      } catch (const base::AssertionError& e) {
        EXPECT_EQ(std::string(e.what()), b.message) << platform;
      }
    }
  }
}

// A replacement of 0 lines resolves to a range ending one line above its
// start, which every mapper refuses with its range error.
TEST(ToApiParams, AZeroLineReplacementIsRefusedByEveryMapper) {
  const std::string diff = "@@ -1,2 +1,3 @@\n a\n+b\n c\n";
  for (const char* platform : {"github", "gitlab", "bitbucket"}) {
    const auto mapper = get_anchor_mapper(platform);
    const PlatformPosition p = mapper->resolve(2, diff, "f.c", nullptr, 0);
    EXPECT_EQ(p.status, PositionStatus::ANCHORED) << platform;
    EXPECT_EQ(p.start_line, 2) << platform;
    EXPECT_EQ(p.end_line, 1) << platform;
    try {
      mapper->to_api_params(p);
      ADD_FAILURE() << platform << ": no error";
    } catch (const base::AssertionError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid range: end_line=1 < start_line=2") << platform;
    }
  }
}

TEST(ToApiParams, KeyOrderForSingleLinesAndRanges) {
  // The space in the path is copied as it stands on every platform.
  const PlatformPosition single{"src/a b.py", PositionStatus::ANCHORED, "r", 42, 42};
  const PlatformPosition range{"src/a b.py", PositionStatus::ANCHORED, "r", 10, 12};
  const auto gh = get_anchor_mapper("github");
  const auto bb = get_anchor_mapper("bitbucket");
  const auto gl = get_anchor_mapper("gitlab");
  EXPECT_EQ(base::json_dumps_line(gh->to_api_params(single)), R"({"path": "src/a b.py", "side": "RIGHT", "line": 42})");
  EXPECT_EQ(base::json_dumps_line(gh->to_api_params(range)),
            R"({"path": "src/a b.py", "side": "RIGHT", "line": 12, "start_line": 10, "start_side": "RIGHT"})");
  EXPECT_EQ(base::json_dumps_line(bb->to_api_params(single)), R"({"inline": {"path": "src/a b.py", "to": 42}})");
  EXPECT_EQ(base::json_dumps_line(bb->to_api_params(range)),
            R"({"inline": {"path": "src/a b.py", "to": 12, "start_to": 10}})");
  // Built without an adapter, the GitLab mapper sends empty SHAs, and its new_line is the range's
  // start, 10.
  EXPECT_EQ(base::json_dumps_line(gl->to_api_params(range)),
            R"({"position_type": "text", "base_sha": "", "head_sha": "", "start_sha": "", )"
            R"("new_path": "src/a b.py", "old_path": "src/a b.py", "new_line": 10})");
}

TEST(PositionStatusText, ValueAndTextForms) {
  EXPECT_EQ(status_value(PositionStatus::CONTEXT_LINE), "context_line");
  EXPECT_EQ(status_text(PositionStatus::CONTEXT_LINE), "PositionStatus.CONTEXT_LINE");
  EXPECT_EQ(status_value(PositionStatus::OUT_OF_HUNK), "out_of_hunk");
  EXPECT_EQ(status_text(PositionStatus::ANCHORED), "PositionStatus.ANCHORED");
}

}  // namespace
}  // namespace zelvo::contracts
