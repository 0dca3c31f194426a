// The drift artefacts: the intent file's reading, the two files prepare
// writes, the drift result built from the jobs directory, and the drift
// block printed from it.
#include "skill/drift.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/value.h"
#include "core/availability.h"
#include "core/channel_setup.h"
#include "core/diff_parser.h"
#include "core/drift_pass.h"
#include "core/summary_builder.h"
#include "logging/test_support.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
namespace dp = zelvo_core::core::drift_pass;
using base::Value;
using zelvo::testing::capture_stderr;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// Expected channel lines are built as this prefix, then the level, the call site with N for its
// line number, and the message, which is the form LineCapture records.
const std::string kPipeline = "\xf0\x9f\x94\xa7 [pipeline] ";  // U+1F527
const std::string kCli = "\xf0\x9f\x92\xbb [cli] ";            // U+1F4BB

// A fenced JSON drift reply with one aligned and one unaddressed criterion. Tests compare against
// DriftPass::parse_reply of this same text rather than hand-written fields, and its display block
// is expected to come to four lines.
const std::string kReply =
    "```json\n{\"intent_quality\": \"strong\", \"intent_quality_coaching\": \"\", \"na\": false, "
    "\"drift_score\": 0.5, \"per_ac\": [{\"ac_id\": \"AC-1\", \"verdict\": \"aligned\", \"evidence\": \"a.py:3\"}, "
    "{\"ac_id\": \"AC-2\", \"verdict\": \"unaddressed\", \"evidence\": \"\"}], \"summary\": \"Half done.\"}\n```\n";

// Channel lines written while it lives, with the line number of each call
// site replaced by N.
class LineCapture {
 public:
  // The logger's current proxy hook is kept in saved_ before setup replaces it, and the destructor
  // puts it back, so capturing ends with each test's fixture.
  LineCapture() : engine_(zelvo_core::core::log::shared()), saved_(engine_.proxy_hook()) {
    zelvo_core::core::channel_setup::bind();
    // Each captured line passes through call_site_as_n, so the expected strings write N where
    // drift.cc's line number stands and do not change when that file's lines move.
    engine_.setup([this](const std::string& line) { lines_.push_back(logging::testing::call_site_as_n(line)); });
  }
  ~LineCapture() { engine_.set_proxy_hook(saved_); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  logging::ZelvoLogger& engine_;
  logging::ZelvoLogger::Hook saved_;
  std::vector<std::string> lines_;
};

// Members initialise in declaration order: dir_ must exist before jobs_ is derived from it. SetUp
// then creates the jobs directory for each test.
class DriftTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(jobs_); }
  std::string in_jobs(const std::string& name) const { return jobs_ + "/" + name; }

  TempDir dir_{"drift"};
  std::string jobs_ = dir_ / "jobs";
  LineCapture capture_;
};

// --- the intent file -----------------------------------------------------------------

TEST_F(DriftTest, NoIntentFileGivenIsSilent) {
  // Both a missing optional and an empty string mean no intent file was given, and neither may
  // print a warning.
  const std::string err = capture_stderr([] {
    EXPECT_FALSE(source_declared_intent(std::nullopt));
    EXPECT_FALSE(source_declared_intent(std::string()));
  });
  EXPECT_EQ(err, "");
}

TEST_F(DriftTest, UnreadableIntentFileIsReportedOnStandardError) {
  // The byte after "caf" is not valid UTF-8, which gives the UnicodeDecodeError case. plain.md is
  // a regular file, so a path beneath it gives the NotADirectoryError case.
  write_file(dir_ / "latin1.md", "## Acceptance Criteria\n- caf\xe9\n");
  write_file(dir_ / "plain.md", "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ / "missing.md", "FileNotFoundError"},
      {dir_.path(), "IsADirectoryError"},
      {dir_ / "latin1.md", "UnicodeDecodeError"},
      {dir_ / "plain.md/child", "NotADirectoryError"},
  };
  for (const auto& [path, kind] : cases) {
    SCOPED_TRACE(path);
    const std::string err = capture_stderr([&] { EXPECT_FALSE(source_declared_intent(path)); });
    EXPECT_EQ(err, "warning: intent file unreadable (" + kind + ") \u2014 drift will NOT run: " + path + "\n");
  }
  if (::geteuid() != 0) {  // root reads anything
    write_file(dir_ / "secret.md", "x");
    // Clearing every permission bit makes the read fail for a non-root user, which gives the
    // PermissionError kind.
    fs::permissions(dir_ / "secret.md", fs::perms::none);
    EXPECT_EQ(capture_stderr([&] { source_declared_intent(dir_ / "secret.md"); }),
              "warning: intent file unreadable (PermissionError) \u2014 drift will NOT run: " + (dir_ / "secret.md") +
                  "\n");
  }
}

// CR LF ends a line; a lone CR is text.
TEST_F(DriftTest, IntentBodyIsReadWithLfLineEnds) {
  // CR LF, lone CR (old Mac editors) and LF all end a line; a file with
  // lone CRs only still has its criteria section.
  const std::pair<const char*, const char*> cases[] = {
      {"Intro\r\n## Acceptance Criteria\r\n- first\r- second\r\n- third\n", "- first\n- second\n- third"},
      {"Intro\r## Acceptance Criteria\r- first\r\r# Notes\rlater\r", "- first"},
  };
  // The same intent.md is rewritten for each case, and the criteria must come out with LF ends
  // only. The second case shows that lone CRs still separate the criteria section from the "#
  // Notes" heading that ends it.
  for (const auto& [body, criteria] : cases) {
    write_file(dir_ / "intent.md", body);
    const auto intent = source_declared_intent(dir_ / "intent.md");
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->acceptance_criteria, criteria);
  }
}

// --- prepare's drift step ------------------------------------------------------------

std::vector<zelvo_core::core::diff_parser::FileChange> some_changes() {
  // A one-file diff that adds a line to a.py. Its only use is as input to assemble_diff when the
  // expected job is rebuilt.
  return zelvo_core::core::diff_parser::parse_diff(
      "diff --git a/a.py b/a.py\nindex 1..2 100644\n--- a/a.py\n+++ b/a.py\n@@ -1 +1,2 @@\n x\n+y\n");
}

TEST_F(DriftTest, PrepareWritesTheIntentAndTheJob) {
  write_file(dir_ / "intent.md", "# Intent\n## Acceptance Criteria\n\n  - \xc3\xa9t\xc3\xa9 works  \n\n# Notes\n");
  const auto changes = some_changes();
  // The jobs path ends in "//", yet output_file is still expected as jobs_ + "/drift_output.json"
  // with a single slash.
  prepare_drift_job(base::Directory(jobs_ + "//"), changes, dir_ / "intent.md", zelvo_core::core::channel_setup::registry());

  // The criteria untrimmed in the intent, trimmed in the job's prompt.
  EXPECT_EQ(read_file(in_jobs("drift_intent.json")),
            "{\n  \"requested\": true,\n  \"acceptance_criteria\": \"  - \\u00e9t\\u00e9 works  \"\n}");
  // The expected job is rebuilt with the drift pass's own prompt builders, so this checks the
  // wiring and json_dumps_jobs output rather than prompt wording. The criteria handed over are the
  // trimmed form, while drift_intent.json keeps the surrounding spaces.
  Value job = Value::object();
  job["system_prompt"] = std::string(dp::DRIFT_SYSTEM_PROMPT);
  job["user_prompt"] = dp::DriftPass::build_user_prompt(dp::DriftPass::assemble_diff(changes), "- \xc3\xa9t\xc3\xa9 works");
  job["output_file"] = jobs_ + "/drift_output.json";
  EXPECT_EQ(read_file(in_jobs("drift_job.json")), base::json_dumps_jobs(job));
  EXPECT_EQ(capture_.lines(),
            (std::vector<std::string>{kPipeline + "INFO (drift.cc:prepare_drift_job:N) [zelvo] prepare  drift "
                                                  "job=drift_job.json  output=drift_output.json"}));
}

TEST_F(DriftTest, BlankCriteriaWriteTheIntentButNoJob) {
  write_file(dir_ / "none.md", "Just a description, no criteria.\n");
  write_file(dir_ / "empty.md", "## Acceptance Criteria\n\n\n## Next\n");
  // Both files write into the same jobs directory. drift_intent.json is overwritten each time,
  // drift_job.json must stay absent, and each case logs one N/A line.
  for (const std::string name : {"none.md", "empty.md"}) {
    SCOPED_TRACE(name);
    prepare_drift_job(base::Directory(jobs_), some_changes(), dir_ / name, zelvo_core::core::channel_setup::registry());
    EXPECT_EQ(read_file(in_jobs("drift_intent.json")), "{\n  \"requested\": true,\n  \"acceptance_criteria\": \"\"\n}");
    EXPECT_FALSE(fs::exists(in_jobs("drift_job.json")));
  }
  const std::string na = kPipeline +
                         "INFO (drift.cc:prepare_drift_job:N) [zelvo] prepare  drift requested but no usable "
                         "intent \u2014 honest N/A";
  EXPECT_EQ(capture_.lines(), (std::vector<std::string>{na, na}));
}

TEST_F(DriftTest, WithoutAReadableIntentPrepareLeavesTheDriftFilesAlone) {
  // A drift_job.json left by an earlier run must keep its content when there is no readable
  // intent, because then nothing in the jobs directory is written.
  write_file(in_jobs("drift_job.json"), "earlier run");
  const std::string err = capture_stderr([&] {
    prepare_drift_job(base::Directory(jobs_), some_changes(), std::nullopt, zelvo_core::core::channel_setup::registry());
    prepare_drift_job(base::Directory(jobs_), some_changes(), dir_ / "missing.md", zelvo_core::core::channel_setup::registry());
  });
  EXPECT_EQ(err, "warning: intent file unreadable (FileNotFoundError) \u2014 drift will NOT run: " +
                     (dir_ / "missing.md") + "\n");
  EXPECT_FALSE(fs::exists(in_jobs("drift_intent.json")));
  EXPECT_EQ(read_file(in_jobs("drift_job.json")), "earlier run");
  EXPECT_TRUE(capture_.lines().empty());
}

// --- Phase 3c: the drift result ------------------------------------------------------

TEST_F(DriftTest, NoResultAndNoMessageWhenDriftWasNotRequested) {
  EXPECT_FALSE(build_drift_result(jobs_));  // no drift_intent.json at all
  // Unparsable JSON, an object without requested, and every falsy value of requested all count as
  // not requested, with no log line. Together with the "requested": 1 case further down, this
  // shows requested is read by truthiness.
  for (const std::string text :
       {"not json", "{\"requested\": true", "{}", "{\"requested\": false}", "{\"requested\": null}",
        "{\"requested\": 0}", "{\"requested\": 0.0}", "{\"requested\": \"\"}", "{\"requested\": []}",
        "{\"requested\": {}}"}) {
    SCOPED_TRACE(text);
    write_file(in_jobs("drift_intent.json"), text);
    EXPECT_FALSE(build_drift_result(jobs_));
  }
  fs::remove(in_jobs("drift_intent.json"));
  // A directory in place of drift_intent.json makes the read fail, and that is silent as well.
  fs::create_directory(in_jobs("drift_intent.json"));  // unreadable
  EXPECT_FALSE(build_drift_result(jobs_));
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(DriftTest, IntentThatIsNotAnObjectOrNotTextEndsThePhase) {
  // JSON that parses but is not an object does not count as "not requested". It throws
  // AttributeError with these messages.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[true]", "'list' object has no attribute 'get'"},
      {"\"requested\"", "'str' object has no attribute 'get'"},
      {"null", "'NoneType' object has no attribute 'get'"},
  };
  for (const auto& [text, message] : cases) {
    write_file(in_jobs("drift_intent.json"), text);
    try {
      build_drift_result(jobs_);
      ADD_FAILURE() << "no error for " << text;
    } catch (const base::AttributeError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // A well-formed object whose bytes are not UTF-8 throws DecodeError rather than being taken as
  // unreadable.
  write_file(in_jobs("drift_intent.json"), "{\"requested\": true, \"acceptance_criteria\": \"caf\xe9\"}");
  EXPECT_THROW(build_drift_result(jobs_), base::DecodeError);
}

TEST_F(DriftTest, CriteriaWithoutADriftReplyAreReported) {
  // Criteria that are not text count by their printed form: true is "True".
  for (const std::string criteria : {"\"- works\"", "true", "[\"a\"]"}) {
    SCOPED_TRACE(criteria);
    write_file(in_jobs("drift_intent.json"), "{\"requested\": true, \"acceptance_criteria\": " + criteria + "}");
    EXPECT_FALSE(build_drift_result(jobs_ + "/"));
  }
  const std::string line = kPipeline + "WARNING (drift.cc:build_drift_result:N) [zelvo] drift  intent declared but "
                                       "no drift output at " + jobs_ + "/drift_output.json \u2014 skipping drift block";
  EXPECT_EQ(capture_.lines(), (std::vector<std::string>{line, line, line}));
}

TEST_F(DriftTest, BlankCriteriaNeedNoDriftReply) {
  // Empty or whitespace-only text, 0, null and false are blank criteria. So is a missing key, as
  // checked below. Each gives an N/A result with intent_quality "missing" and never looks for
  // drift_output.json.
  for (const std::string criteria : {"\"\"", "\"  \\n \"", "0", "null", "false"}) {
    SCOPED_TRACE(criteria);
    write_file(in_jobs("drift_intent.json"), "{\"requested\": 1, \"acceptance_criteria\": " + criteria + "}");
    const auto result = build_drift_result(jobs_);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->na);
    EXPECT_EQ(result->intent_quality, "missing");
  }
  write_file(in_jobs("drift_intent.json"), "{\"requested\": true}");
  EXPECT_TRUE(build_drift_result(jobs_));
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(DriftTest, TheDriftReplyFeedsTheDriftPass) {
  write_file(in_jobs("drift_intent.json"), "{\"requested\": true, \"acceptance_criteria\": \"- a\\n- b\"}");
  write_file(in_jobs("drift_output.json"), kReply);
  const auto result = build_drift_result(jobs_);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, dp::DriftPass::parse_reply(kReply));

  // The fence's lines end wherever a line end of any kind stands.
  for (const std::string end : {"\r\n", "\r"}) {
    std::string reply = kReply;
    // The search resumes end.size() past the replaced position, so an inserted "\r\n" is not found
    // again. For example, a '\n' at 7 becomes "\r\n" at 7 and 8, and the next search starts at 9.
    for (std::size_t at = reply.find('\n'); at != std::string::npos; at = reply.find('\n', at + end.size())) {
      reply.replace(at, 1, end);
    }
    write_file(in_jobs("drift_output.json"), reply);
    const auto same = build_drift_result(jobs_);
    ASSERT_TRUE(same) << reply;
    EXPECT_EQ(*same, *result);
  }
  EXPECT_TRUE(capture_.lines().empty());
}

// Memory that runs out while the drift reply is read is the run's failure,
// named for the reply, never a drift block skipped as if the reply were
// unusable. (A sanitizer's run cannot live under an address-space limit.)
TEST_F(DriftTest, MemoryThatRunsOutOnTheDriftReplyEndsThePhase) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  write_file(in_jobs("drift_intent.json"), "{\"requested\": true, \"acceptance_criteria\": \"- a\"}");
  // The reply is padded by 16 << 20 bytes of spaces, far beyond the 4 << 20 address-space limit
  // set below, so reading it must run out of memory.
  write_file(in_jobs("drift_output.json"), kReply + std::string(std::size_t{16} << 20, ' '));
  zelvo::testing::expect_exits_well_with_little_memory(rlim_t{4} << 20, [&] {
    // The child returns 0 only when OSError names the reply file with errno 12. It returns 1 when
    // no error is thrown and 2 for any other message.
    try {
      build_drift_result(jobs_);
      return 1;
    } catch (const base::OSError& e) {
      return std::string(e.what()) == "[Errno 12] Cannot allocate memory: '" + in_jobs("drift_output.json") + "'" ? 0
                                                                                                                : 2;
    }
  });
#endif
}

TEST_F(DriftTest, AnUnusableDriftReplyIsReportedWithItsReason) {
  write_file(in_jobs("drift_intent.json"), "{\"requested\": true, \"acceptance_criteria\": \"- a\"}");
  const std::string prefix = kPipeline + "WARNING (drift.cc:build_drift_result:N) [zelvo] drift  build failed (";
  const std::string suffix = ") \u2014 skipping drift block";

  // A reply that parse_reply rejects. The expected reason is taken from parse_reply itself, so the
  // warning is checked against its exact text.
  write_file(in_jobs("drift_output.json"), "{\"intent_quality\": \"great\"}");
  std::string reason;
  try {
    dp::DriftPass::parse_reply("{\"intent_quality\": \"great\"}");
  } catch (const base::ValueError& e) {
    reason = e.what();
  }
  ASSERT_FALSE(reason.empty());
  EXPECT_FALSE(build_drift_result(jobs_));

  fs::remove(in_jobs("drift_output.json"));
  // A directory in place of the reply gives an errno 21 reason in the same warning form.
  fs::create_directory(in_jobs("drift_output.json"));
  EXPECT_FALSE(build_drift_result(jobs_));

  EXPECT_EQ(capture_.lines(),
            (std::vector<std::string>{
                prefix + reason + suffix,
                prefix + "[Errno 21] Is a directory: '" + in_jobs("drift_output.json") + "'" + suffix,
            }));
}

TEST_F(DriftTest, TheDriftBlockGoesToTheCliChannel) {
  // With no drift_intent.json there is no result, so nothing may be logged.
  maybe_render_local_drift(jobs_);  // nothing requested: no block
  EXPECT_TRUE(capture_.lines().empty());

  write_file(in_jobs("drift_intent.json"), "{\"requested\": true, \"acceptance_criteria\": \"- a\\n- b\"}");
  write_file(in_jobs("drift_output.json"), kReply);
  maybe_render_local_drift(jobs_);
  std::vector<std::string> expected;
  for (const std::string& line :
       zelvo_core::comments::summary_builder::render_drift_block(dp::DriftPass::parse_reply(kReply))) {
    expected.push_back(kCli + "INFO (drift.cc:maybe_render_local_drift:N) " + line);
  }
  // Checking for four lines makes sure the comparison below covers a block that is not empty.
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(capture_.lines(), expected);
}

TEST_F(DriftTest, NeedsTheCoreLibrary) {
  // While no_core lives, both entry points must throw ModuleLoadError rather than return nothing
  // or log nothing.
  zelvo_core::ScopedUnavailable no_core;
  EXPECT_THROW(build_drift_result(jobs_), base::ModuleLoadError);
  EXPECT_THROW(maybe_render_local_drift(jobs_), base::ModuleLoadError);
}

TEST(DriftJsonClient, ReturnsTheSameReplyWhateverItIsAsked) {
  detail::DriftJsonClient client("reply text");
  zelvo_core::core::ai_client::CompletionRequest request;
  // The second request carries different prompts, yet both answers must be the same text, with
  // usage left at a default TokenUsage.
  const auto first = client.complete(request);
  request.system_prompt = "other";
  request.user_prompt = "questions";
  const auto second = client.complete(request);
  EXPECT_EQ(first.text, "reply text");
  EXPECT_EQ(second.text, "reply text");
  EXPECT_EQ(first.usage, zelvo_core::core::ai_client::TokenUsage{});
}

}  // namespace
}  // namespace zelvo::skill
