// The consolidate command in-process on real jobs directories: its exit
// codes, its output on standard output and standard error (in the order
// they are written), the out-of-diff audit, the listing and the
// after-review step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "skill/cmd_consolidate.h"
#include "skill/consolidate_testing.h"
#include "skill/consolidation.h"
#include "skill/desk_review.h"
#include "skill/jobs_dir.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;
using namespace zelvo::skill::testing;  // NOLINT

const std::string kAppDiff =
    "diff --git a/app.py b/app.py\n"
    "index 1111111..2222222 100644\n"
    "--- a/app.py\n"
    "+++ b/app.py\n"
    "@@ -1,2 +1,3 @@\n"
    " import os\n"
    "+x = 2\n"
    " print(x)\n";

// Everything one in-process run leaves behind. after_review_calls counts calls of the context's
// after-review step, and the tests expect 0 or 1.
struct CommandRun {
  int code = -1;
  std::string both;  // standard output and standard error, in the order written
  std::string out;   // standard output alone (every line not from the audit)
  std::string err;   // the audit lines
  int after_review_calls = 0;
};

// Sends standard output and standard error into one file while the
// command runs, so that their order can be checked.
class JoinedOutput {
 public:
  // Flushing stdio first keeps text buffered before the capture out of the file. The original
  // descriptors are saved with dup, and then both 1 and 2 are pointed at the one file, so their
  // interleaving is kept exactly as written. O_TRUNC makes each capture start from an empty file.
  explicit JoinedOutput(const std::string& path) {
    std::fflush(stdout);
    std::fflush(stderr);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(fd_, 1);
    ::dup2(fd_, 2);
  }
  // The flush must come before descriptors 1 and 2 are restored. Otherwise the command's
  // still-buffered output would go to the terminal instead of the file.
  ~JoinedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    ::close(fd_);
  }
  // Copying is deleted because a copy would restore and close the same descriptors a second time.
  JoinedOutput(const JoinedOutput&) = delete;
  JoinedOutput& operator=(const JoinedOutput&) = delete;

 private:
  int fd_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// Each test gets a fresh temporary root with one agent definition, leo, whose default severity is
// high. It also gets a diff map holding app.py alone.
class ConsolidateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(jobs_);
    fs::create_directories(agents_);
    write_file(agents_ + "/leo.md", "---\nname: leo\nseverity_default: high\n---\nYou are leo.\n");
    write_diff_map(jobs_, {{"app.py", kAppDiff}});
  }

  std::string reply(const std::string& agent) const { return reply_file(jobs_, agent); }
  void manifest(const std::vector<std::string>& agents) { write_manifest_for(jobs_, agents); }

  // Fills in the command name, and the fixture's jobs directory unless the test gave one. The
  // after-review step only counts its calls. Lines are then split by the audit prefix: audit lines
  // go into err and all other lines into out, while both keeps the original order.
  CommandRun run(ParsedOptions args) {
    args.cmd = "consolidate";
    if (!args.jobs_dir) args.jobs_dir = jobs_;
    CommandRun r;
    const std::string joined = root_ / "joined.txt";
    {
      // The capture ends at the closing brace, so the file is complete and the descriptors are
      // restored before it is read back.
      JoinedOutput capture(joined);
      r.code = detail::cmd_consolidate(args, {agents_, [&r] { ++r.after_review_calls; }});
    }
    r.both = zelvo::testing::read_file(joined);
    // Lines are kept with their endings, so out and err are exact concatenations of whole lines.
    for (std::string_view line : base::split_lines(r.both, /*keep_ends=*/true)) {
      (base::starts_with(line, "[zelvo-local][tool-audit]") ? r.err : r.out) += line;
    }
    return r;
  }

  // The last line's message, which names the listing file.
  std::string listing_named() const {
    // Must match the command's final line word for word, naming listing.txt inside the jobs
    // directory.
    return "[zelvo] listing  every line above, whole, to read page by page as its line 1 says: " + jobs_ +
           "/listing.txt";
  }

  TempDir root_{"consolidate_cmd"};
  std::string jobs_ = root_ / "jobs";
  std::string agents_ = root_ / "agents";
};

// The prefix shared by every line the consolidate command logs.
std::string row(const std::string& rest) { return "[zelvo] consolidate  " + rest; }

// No manifest.json is written, so the command stops before reading any reply. It prints one cli
// error naming the path and returns 1, and the after-review step never runs.
TEST_F(ConsolidateCommand, MissingManifestExitsOneWithoutTheAfterReviewStep) {
  const CommandRun r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(without_sites(parse_channel_output(r.out)),
            std::vector<std::string>{cli_error(row("manifest not found: " + jobs_ + "/manifest.json"))});
  EXPECT_EQ(r.after_review_calls, 0);
}

// leo has no reply file, zara is clean and kai reports an error, so no agent yields a record. The
// empty branch still writes the listing line, returns 0 and runs the after-review step once.
TEST_F(ConsolidateCommand, NoRecordsRunsTheAfterReviewStepWithoutAListing) {
  manifest({"leo", "zara", "kai"});
  write_file(reply("zara"), R"({"status": "clean", "summary": "fine", "confidence": 0.5})");
  write_file(reply("kai"), R"({"status": "error", "error": {"code": "tool_unavailable", "message": "no grep"}})");
  const CommandRun r = run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(without_sites(parse_channel_output(r.out)),
            (std::vector<std::string>{
                pipeline_warning(row("no output for agent=leo \u2014 skipping")),
                pipeline_info(row("agent=zara  clean \u2014 fine (conf=0.50)")),
                pipeline_warning(row("agent=kai  error code=tool_unavailable message=no grep")),
                pipeline_info(row("no findings from any agent")),
                cli_info(listing_named()),
            }));
  EXPECT_EQ(r.after_review_calls, 1);
}

// Both agents cite lib.py, which is outside the diff, so each reply gets one audit line. The three
// raw findings make two groups because the two lib.py:7 findings merge. bitbucket gives the inline
// path/to shape of api_params.
TEST_F(ConsolidateCommand, AuditsEachFindingsReplyThenListsItsFindings) {
  manifest({"leo", "zara"});
  write_file(reply("leo"), findings_reply({finding_item("app.py", 2, "x is new"), finding_item("lib.py", 7, "outside")}));
  write_file(reply("zara"), findings_reply({finding_item("lib.py", 7, "outside too", "high")}));

  ParsedOptions args;
  args.platform = "bitbucket";
  const CommandRun r = run(args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.after_review_calls, 1);
  EXPECT_EQ(r.err,
            "[zelvo-local][tool-audit] agent=leo referenced out-of-diff path(s): \"lib.py\"\n"
            "[zelvo-local][tool-audit] agent=zara referenced out-of-diff path(s): \"lib.py\"\n");
  // Each audit line comes before its reply's parsed line.
  const std::size_t leo_audit = r.both.find("agent=leo referenced");
  const std::size_t leo_parsed = r.both.find(row("agent=leo  2 finding(s) parsed"));
  const std::size_t zara_audit = r.both.find("agent=zara referenced");
  const std::size_t zara_parsed = r.both.find(row("agent=zara  1 finding(s) parsed"));
  EXPECT_LT(leo_audit, leo_parsed);
  EXPECT_LT(leo_parsed, zara_audit);
  EXPECT_LT(zara_audit, zara_parsed);

  const std::vector<std::string> lines = without_sites(parse_channel_output(r.out));
  const std::vector<std::string> head = {
      pipeline_info(row("agent=leo  2 finding(s) parsed")),
      pipeline_info(row("agent=zara  1 finding(s) parsed")),
      pipeline_info(row("3 raw finding(s) \u2192 grouping...")),
      pipeline_info(row("2 group(s)")),
      pipeline_info(row("no Nova output \u2014 passthrough synthesis")),
      cli_info(""), cli_info(std::string(64, '=')),
      cli_info("  FINDINGS \u2014 2 total  [platform=bitbucket]"),
      cli_info(std::string(64, '=')),
      cli_info(""), cli_info("[1] MEDIUM \u2014 app.py:2  (leo)"),
      cli_info("     Issue:      x is new"),
      cli_info("     Suggestion: Fix it."),
      cli_info("     Position:   \U0001F4CD PositionStatus.ANCHORED  \u2014 line 2 is a '+' line in the diff"),
      cli_info("       start_line=2  end_line=2"),
      cli_info(R"(       api_params: {"inline": {"path": "app.py", "to": 2}})"),
      cli_info("     Hunk context (\u00b14 lines around :2):"),
      cli_info("       @@ -1,2 +1,3 @@"),
      cli_info("            1   import os"),
      cli_info("     >>>    2 + x = 2"),
      cli_info("            3   print(x)"),
      // lib.py: the most severe member (zara's) leads, both are credited
      cli_info(""), cli_info("[2] HIGH \u2014 lib.py:7  (leo, zara)"),
  };
  // Asserted first so that the slice below never runs past the end.
  ASSERT_GE(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())), head);
  // The tail belongs to the lib.py group: its hunk context says the file is not in the diff, then
  // a blank line, then the listing line.
  EXPECT_EQ(lines.back(), cli_info(listing_named()));
  EXPECT_EQ(lines[lines.size() - 2], cli_info(""));
  EXPECT_EQ(lines[lines.size() - 3], cli_info("     Hunk context: (file not in diff)"));
}

// An absent platform and an empty one both fall back to github. Its parameters carry side RIGHT
// and the line number instead of the bitbucket inline object.
TEST_F(ConsolidateCommand, AnAbsentOrEmptyPlatformListsForGithub) {
  manifest({"leo"});
  write_file(reply("leo"), findings_reply({finding_item("app.py", 2, "x is new")}));
  for (const std::optional<std::string>& platform : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ParsedOptions args;
    args.platform = platform;
    const CommandRun r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("  FINDINGS \u2014 1 total  [platform=github]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"(api_params: {"path": "app.py", "side": "RIGHT", "line": 2})"), std::string::npos);
  }
}

TEST_F(ConsolidateCommand, AnUnusableNovaReplyWarnsOnceAndListsEveryFinding) {
  manifest({"leo"});
  write_file(reply("leo"), findings_reply({finding_item("app.py", 2, "one"), finding_item("app.py", 30, "two")}));
  write_file(root_ / "nova.txt", "not json at all");
  ParsedOptions args;
  args.nova_output = root_ / "nova.txt";
  const CommandRun r = run(args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.after_review_calls, 1);
  const std::vector<std::string> lines = without_sites(parse_channel_output(r.out));
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[2], pipeline_info(row("2 group(s)")));
  EXPECT_EQ(lines[3], pipeline_info(row("nova synthesis from Task output")));
  EXPECT_TRUE(base::starts_with(lines[4], nova_warning("[zelvo] nova  reply not used: the reply is not valid JSON")))
      << lines[4];
  EXPECT_EQ(lines[7], cli_info("  FINDINGS \u2014 2 total  [platform=github]"));
  EXPECT_EQ(lines[lines.size() - 2], cli_info(""));
  EXPECT_EQ(lines.back(), cli_info(listing_named()));
}

// The item at index 0 has a numeric file_path and is rejected with its value shown. The item at
// index 1 is still parsed and listed.
TEST_F(ConsolidateCommand, AnItemWhosePathIsNotATextIsRejectedAndTheOthersListed) {
  manifest({"leo"});
  write_file(reply("leo"), findings_reply({Value::parse(R"({"file_path": 3, "line_number": 1})"),
                                           finding_item("app.py", 2, "x is new")}));
  const CommandRun r = run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.after_review_calls, 1);
  const std::vector<std::string> lines = without_sites(parse_channel_output(r.out));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], pipeline_warning(row("agent=leo  findings[0] rejected: file_path must be a text, not 3 "
                                           "\u2014 skipping")));
  EXPECT_EQ(lines[1], pipeline_info(row("agent=leo  1 finding(s) parsed")));
  EXPECT_NE(r.out.find("  FINDINGS \u2014 1 total"), std::string::npos) << r.out;
}

// A reply of many bad items names the first few and counts the rest on one
// line: the day file grows by a few lines, not by one per item.
TEST_F(ConsolidateCommand, TheFirstRejectedItemsAreNamedAndTheRestCounted) {
  // One good item is followed by eight empty objects at indices 1 to 8. Indices 1 to 5 are named
  // one line each, and the remaining 8 - 5 = 3 share one counting line before the parsed line.
  std::vector<Value> items{finding_item("app.py", 2, "x is new")};
  for (int i = 0; i < 8; ++i) items.push_back(Value::object());
  manifest({"leo"});
  write_file(reply("leo"), findings_reply(items));
  const CommandRun r = run({});
  EXPECT_EQ(r.code, 0);
  const std::vector<std::string> lines = without_sites(parse_channel_output(r.out));
  ASSERT_GE(lines.size(), 7u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(base::starts_with(lines[i], pipeline_warning(row("agent=leo  findings[" + std::to_string(i + 1) +
                                                                 "] rejected: "))))
        << lines[i];
  }
  EXPECT_EQ(lines[5], pipeline_warning(row("agent=leo  3 more finding(s) rejected \u2014 skipping")));
  EXPECT_EQ(lines[6], pipeline_info(row("agent=leo  1 finding(s) parsed")));
  EXPECT_NE(r.out.find("  FINDINGS \u2014 1 total"), std::string::npos) << r.out;
}

// A reply beyond a bound outside its findings (more values than any real
// one, or nesting deeper than any) is refused as the reply's error, naming
// the bound, before it costs memory in step.
TEST_F(ConsolidateCommand, AReplyBeyondABoundIsAnErrorOfThatReply) {
  // "[0" plus MAX_REPLY_VALUES times ", 0" is an array of MAX_REPLY_VALUES + 1 numbers. That alone
  // passes the reply's value bound outside the findings list.
  std::string padding = "[0";
  for (std::size_t i = 0; i < MAX_REPLY_VALUES; ++i) padding += ", 0";
  padding += "]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {padding, "the reply holds more than 100000 JSON values outside its findings list"},
      {std::string(600, '[') + std::string(600, ']'), "the reply nests deeper than 512 levels outside its findings list"},
  };
  // In each case leo's whole reply becomes an error, but kai's finding is still listed. The
  // command exits 0 with one finding in total.
  for (const auto& [pad, why] : cases) {
    SCOPED_TRACE(why);
    manifest({"leo", "kai"});
    write_file(reply("leo"), R"({"status": "findings", "findings": [)" + finding_item("app.py", 2, "x").dump() +
                                 R"(], "padding": )" + pad + "}");
    write_file(reply("kai"), findings_reply({finding_item("app.py", 3, "y is new")}));
    const CommandRun r = run({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("agent=leo  error code=invalid_response_schema message=" + why), std::string::npos)
        << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find("  FINDINGS \u2014 1 total"), std::string::npos) << r.out.substr(0, 4000);
  }
}

// One finding beyond a bound (a code replacement of 120,000 lines, or nested
// 600 levels deep) is that finding's rejection, naming the bound: the
// reply's others are kept.
TEST_F(ConsolidateCommand, AFindingBeyondABoundIsRejectedAlone) {
  // 120,000 replacement lines give this one finding more values than the per-finding bound.
  Value huge = finding_item("app.py", 3, "too long");
  huge["code_replacement"] = Value::array();
  for (int i = 0; i < 120000; ++i) huge["code_replacement"].push_back("x = " + std::to_string(i));
  huge["replacement_line_count"] = 120000;
  // The finding's dump has its closing brace cut off and a key added holding 600 nested arrays,
  // past the 512-level bound.
  const std::string deep = finding_item("app.py", 3, "too deep").dump();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {huge.dump(), "the finding holds more than 100000 JSON values"},
      {deep.substr(0, deep.size() - 1) + R"(, "x": )" + std::string(600, '[') + std::string(600, ']') + "}",
       "the finding nests deeper than 512 levels"},
  };
  // The bad finding sits at index 1 between two good ones, so only findings[1] is rejected and two
  // are parsed.
  for (const auto& [finding, why] : cases) {
    SCOPED_TRACE(why);
    manifest({"leo"});
    write_file(reply("leo"), R"({"status": "findings", "findings": [)" + finding_item("app.py", 2, "x is new").dump() +
                                 ", " + finding + ", " + finding_item("app.py", 9, "z").dump() + "]}");
    const CommandRun r = run({});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = without_sites(parse_channel_output(r.out));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], pipeline_warning(row("agent=leo  findings[1] rejected: " + why + " \u2014 skipping")));
    EXPECT_EQ(lines[1], pipeline_info(row("agent=leo  2 finding(s) parsed")));
    EXPECT_NE(r.out.find("  FINDINGS \u2014 2 total"), std::string::npos) << r.out.substr(0, 4000);
  }
}

// Memory that runs out while a reply is read ends the command with an
// error that names the reply, never as a reply "not JSON" whose findings
// vanish without a word. (A sanitizer's run cannot live under an
// address-space limit.)
TEST_F(ConsolidateCommand, MemoryThatRunsOutWhileAReplyIsReadNamesIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  // Twelve million ", {}" pieces make about 48 MB of reply text, well beyond the 16 MiB limit set
  // below.
  manifest({"leo"});
  std::string items;
  for (int i = 0; i < 12000000; ++i) items += ", {}";
  write_file(reply("leo"), R"({"status": "findings", "findings": [)" + finding_item("app.py", 2, "x").dump() + items +
                               "]}");
  // Releases the large text before the limit applies, so that the limit hits while the reply is
  // read and not earlier.
  items = std::string();
  // Room for a little more than the process holds now, less than the reply.
  zelvo::testing::expect_exits_well_with_little_memory(rlim_t{16} << 20, [&] {
    // Exit 0 means the expected error naming leo's reply. Exit 1 means the run finished despite
    // the limit, and exit 2 means some other OSError.
    try {
      run({});
      return 1;
    } catch (const base::OSError& e) {
      const std::string what = e.what();
      return what.find("[Errno 12]") != std::string::npos && what.find("leo_output.json") != std::string::npos ? 0 : 2;
    }
  });
#endif
}

// An unparsable diff_by_file.json makes the command throw DecodeError instead of returning a code.
// The after-review step must not run. Standard output is captured only to keep the test's output
// quiet.
TEST_F(ConsolidateCommand, HardFailuresLeaveTheCommandWithoutTheAfterReviewStep) {
  manifest({"leo"});
  write_file(jobs_ + "/diff_by_file.json", "not json");
  int calls = 0;
  ParsedOptions args;
  args.cmd = "consolidate";
  args.jobs_dir = jobs_;
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(detail::cmd_consolidate(args, {agents_, [&calls] { ++calls; }}), base::DecodeError);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zelvo::skill
