// Phase 3c: turning verdict files into verdicts, applying them, the chain
// walk, and the command from the jobs directory to the listing.
#include "skill/verdicts.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "core/consolidator.h"
#include "core/models.h"
#include "core/verifier.h"
#include "logging/test_support.h"
#include "skill/desk_review.h"
#include "skill/drift.h"
#include "skill/findings_listing.h"
#include "skill/jobs_dir.h"
#include "skill/snapshot_record.h"
#include "skill/vex_jobs.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
namespace models = zelvo_core::comments::models;
namespace verifier = zelvo_core::comments::verifier;
using base::Value;
using models::ConsolidatedFinding;
using verifier::CorrectedAnchor;
using logging::testing::output_lines;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// The farthest a corrected anchor may lie from the reported line and still be taken. The anchor
// tests probe the two ends of that window (20 - kDelta and 20 + kDelta) and one line past each
// end.
constexpr std::int64_t kDelta = verifier::VEX_CORRECTION_MAX_DELTA;

// Each built finding's code replacement ("fixed <line>"), snippet ("line <line>") and issue
// ("Issue at <line>") all carry its line. A comparison can therefore tell whether a finding moved
// or kept its old text, and the listing can be searched for a finding that should be gone.
ConsolidatedFinding finding(const std::string& file, std::int64_t line, bool with_replacement = true) {
  ConsolidatedFinding f;
  f.file_path = file;
  f.line_number = line;
  f.severity = "medium";
  f.issue = "Issue at " + std::to_string(line);
  f.suggestion = "Do better";
  f.confidence = 0.8;
  f.category = "code-quality";
  // The single reviewer "kai" is what the rejection line and the listing header show in
  // parentheses, as in "app.py:7 (kai)".
  f.attribution = {{"kai", "code-quality"}};
  // Passing false gives a prose-only finding with no code replacement, so the listing prints no
  // Vex mark for it.
  if (with_replacement) f.code_replacement = std::vector<std::string>{"fixed " + std::to_string(line)};
  // A count of 1 is what a corrected anchor with replacement_line_count 2 must visibly change.
  f.replacement_line_count = 1;
  f.snippet = "line " + std::to_string(line);
  return f;
}

// Payloads are built from JSON text so that null, NaN, Infinity and nested values reach
// coerce_verdict in the form a parsed file gives them.
Value parse(const std::string& json) { return base::json_loads(json); }

// --- turning a payload into a verdict -------------------------------------------------

TEST(ParseVerdictText, ErrorPositionsAreCountedInTheFileOrInsideItsFence) {
  // One verdict file's text and the exact syntax-error message expected for it.
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      // No fence: where a parser given the whole text finds the fault.
      {"{\"verdict\": apply}", "Expecting value: line 1 column 13 (char 12)"},
      {"\n\n{\"verdict\": apply}", "Expecting value: line 3 column 13 (char 14)"},
      {"  \t\n  {\"verdict\":\n \"\xc3\xa9\", x}\n\n", "Expecting property name enclosed in double quotes: line 3 column 7 "
                                                        "(char 24)"},
      // A fence: counted inside it, from the line after the opening one.
      {"\n```json\n\n{\"verdict\": apply}\n```\n", "Expecting value: line 2 column 13 (char 13)"},
      {"```\n{\"verdict\": \"apply\"\n```", "Expecting ',' delimiter: line 2 column 1 (char 20)"},
      // A fault behind text that a parser would refuse: counted all the same.
      {"\f\n\f{\"verdict\": apply}", "Expecting value: line 2 column 14 (char 15)"},
      // Text around the JSON that a parser would refuse is still ignored.
      {"\f\n{\"verdict\": \"apply\"}\x0b", nullptr},
      {"", "Expecting value: line 1 column 1 (char 0)"},
  };
  for (const Case& c : cases) {
    // The text is printed with any failure, so a broken case can be found among the eight.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const base::JsonParse parsed = parse_verdict_text(c.text);
    // A case that should parse prints the parser's error if it does not.
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.ok) << parsed.error;
      continue;
    }
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// Memory that runs out while a verdict is read is named with its file,
// never a bare std::bad_alloc. (A sanitizer's run cannot live under an
// address-space limit.)
TEST(ReadVerdictFile, MemoryThatRunsOutNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves far more address space than the limit below allows, so the test
  // cannot run under it.
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  TempDir dir("verdict_memory");
  const std::string path = dir / "vex_verdict_0.json";
  // The reason is 12 << 20 = 12,582,912 bytes, three times the 4 MiB limit set below, so reading
  // the file cannot fit.
  write_file(path, R"({"verdict": "apply", "reason": ")" + std::string(12 << 20, 'x') + "\"}");
  // Under normal memory the same file reads fine, so a failure under the limit comes only from the
  // limit.
  EXPECT_TRUE(read_verdict_file(path).ok);
  // The child exits 0 only on an OSError whose text names the file. A read that succeeds returns
  // 1, and an OSError with other words returns 2, so the code tells which way it went wrong.
  zelvo::testing::expect_exits_well_with_little_memory(rlim_t{4} << 20, [&] {
    try {
      read_verdict_file(path);
      return 1;
    } catch (const base::OSError& e) {
      // Errno 12 is ENOMEM, the error the header promises for memory that runs out during a read.
      return std::string(e.what()) == "[Errno 12] Cannot allocate memory: '" + path + "'" ? 0 : 2;
    }
  });
#endif
}

TEST(CoerceVerdict, TakesEachValidVerdict) {
  // Each of the three words comes back unchanged with its reason and no anchor.
  for (const std::string v : {"apply", "drop_cr_keep_prose", "reject_finding"}) {
    EXPECT_EQ(coerce_verdict(Value{{"verdict", v}, {"reason", "ok"}}), (verifier::VexVerdict{v, "ok", std::nullopt}));
  }
}

TEST(CoerceVerdict, MissingOrUnknownVerdictIsAValueError) {
  // A missing field and a null field share one message. A text is shown in single quotes and a
  // number bare. The 1 << 20 = 1,048,576-character word is too long to show and is named only by
  // its kind, as the list is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"reason": "x"})", "verdict payload missing required field 'verdict'"},
      {R"({"verdict": null})", "verdict payload missing required field 'verdict'"},
      {R"({"verdict": "APPLY"})", "unknown verdict 'APPLY'"},
      {R"({"verdict": ""})", "unknown verdict ''"},
      {R"({"verdict": 1})", "unknown verdict 1"},
      // A value too long to show is shown by its kind, as other values are.
      {R"({"verdict": ")" + std::string(1u << 20, 'A') + R"("})", "unknown verdict, a long text"},
      {R"({"verdict": ["apply"]})", "unknown verdict, a list"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    try {
      coerce_verdict(parse(json));
      ADD_FAILURE() << "no error";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Payloads that are not objects (a list, a text, a number, null) never reach the verdict lookup.
  // Each throws some base::Error rather than a ValueError about the word.
  for (const std::string json : {"[]", "\"apply\"", "3", "null"}) EXPECT_THROW(coerce_verdict(parse(json)), base::Error);
}

// An unknown verdict word is shown as other values are, built from none of
// it: a long one costs no copy. (A sanitizer's run cannot live under an
// address-space limit.)
TEST(CoerceVerdict, ALongUnknownWordCostsNoCopyOfIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
  // The unknown word is 64 << 20 = 67,108,864 bytes, four times the 16 MiB limit below, so no copy
  // of it could be made inside the child.
  const Value payload = {{"verdict", std::string(std::size_t{64} << 20, 'A')}};
  // Return 0 means the message names only the word's kind. Return 2 separates running out of
  // memory from a wrong message.
  zelvo::testing::expect_exits_well_with_little_memory(rlim_t{16} << 20, [&] {
    try {
      coerce_verdict(payload);
      return 1;
    } catch (const base::ValueError& e) {
      return std::string(e.what()) == "unknown verdict, a long text" ? 0 : 1;
    } catch (const std::bad_alloc&) {
      return 2;
    }
  });
#endif
}

TEST(CoerceVerdict, ReasonIsTurnedIntoText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"verdict": "apply"})", ""},
      {R"({"verdict": "apply", "reason": null})", "None"},
      {R"({"verdict": "apply", "reason": "r\u00e9son"})", "r\xc3\xa9son"},
      {R"({"verdict": "apply", "reason": 5})", "5"},
      {R"({"verdict": "apply", "reason": 1.5})", "1.5"},
      {R"({"verdict": "apply", "reason": true})", "True"},
      {R"({"verdict": "apply", "reason": ["a", 1]})", "['a', 1]"},
      {R"({"verdict": "apply", "reason": {"k": null}})", "{'k': None}"},
  };
  for (const auto& [json, reason] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(coerce_verdict(parse(json)).reason, reason);
  }
}

TEST(CoerceVerdict, CorrectedAnchorIsConvertedOrDropped) {
  const std::vector<std::pair<std::string, std::optional<CorrectedAnchor>>> cases = {
      {R"({"line": 12, "replacement_line_count": 3})", CorrectedAnchor(12, 3)},
      {R"({"line": 12, "replacement_line_count": 0})", CorrectedAnchor(12, 1)},
      {R"({"line": 12, "replacement_line_count": -4})", CorrectedAnchor(12, 1)},
      {R"({"line": "12", "replacement_line_count": " +2 "})", CorrectedAnchor(12, 2)},
      {R"({"line": "1_2", "replacement_line_count": 1})", CorrectedAnchor(12, 1)},
      {R"({"line": 12.9, "replacement_line_count": 2.5})", CorrectedAnchor(12, 2)},
      {R"({"line": "abc", "replacement_line_count": 1})", std::nullopt},
      {R"({"line": "12.0", "replacement_line_count": 1})", std::nullopt},
      {R"({"line": "", "replacement_line_count": 1})", std::nullopt},
      {R"({"line": null, "replacement_line_count": 1})", std::nullopt},
      {R"({"line": true, "replacement_line_count": 1})", std::nullopt},
      {R"({"line": [12], "replacement_line_count": 1})", std::nullopt},
      {R"({"line": 12})", std::nullopt},
      {R"({"replacement_line_count": 1})", std::nullopt},
      {R"({"line": 0, "replacement_line_count": 1})", std::nullopt},
      {R"({"line": NaN, "replacement_line_count": 1})", std::nullopt},
      {R"({"line": 99999999999999999999, "replacement_line_count": 1})", std::nullopt},
      {R"({"line": "-9223372036854775809", "replacement_line_count": 1})", std::nullopt},
      {"null", std::nullopt},
      {"[12, 1]", std::nullopt},
      {"12", std::nullopt},
      {"\"12\"", std::nullopt},
  };
  for (const auto& [anchor, expected] : cases) {
    SCOPED_TRACE(anchor);
    // Each case is wrapped in a full payload, so the verdict and reason must come through
    // unchanged whatever becomes of the anchor.
    const verifier::VexVerdict v = coerce_verdict(parse(R"({"verdict": "apply", "reason": "r", "corrected_anchor": )" +
                                                        anchor + "}"));
    EXPECT_EQ(v.verdict, "apply");
    EXPECT_EQ(v.reason, "r");
    EXPECT_EQ(v.corrected_anchor, expected);
  }
}

// Infinity is handled differently from NaN and from out-of-range numbers, which only lose the
// anchor: here the whole verdict fails.
TEST(CoerceVerdict, InfiniteAnchorLineIsNotAVerdict) {
  // Neither a type nor a value error: the whole verdict fails, as the
  // conversion fails with an overflow.
  EXPECT_THROW(coerce_verdict(parse(R"({"verdict": "apply", "corrected_anchor": {"line": Infinity,
                                        "replacement_line_count": 1}})")),
               base::Error);
}

// --- applying one verdict ----------------------------------------------------------------

TEST(ApplyVexVerdict, EachVerdictDoesWhatTheCoreLibrarySays) {
  const ConsolidatedFinding f = finding("a.py", 20);
  // "apply" without an anchor returns the finding exactly as it was.
  EXPECT_EQ(apply_vex_verdict_to_finding(f, parse(R"({"verdict": "apply"})")), f);
  EXPECT_EQ(apply_vex_verdict_to_finding(f, parse(R"({"verdict": "reject_finding"})")), std::nullopt);
  // "drop_cr_keep_prose" clears the code replacement but keeps the finding and its issue text.
  const auto dropped = apply_vex_verdict_to_finding(f, parse(R"({"verdict": "drop_cr_keep_prose"})"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->code_replacement, std::nullopt);
  EXPECT_EQ(dropped->issue, f.issue);
}

TEST(ApplyVexVerdict, CorrectedAnchorWithinTheDeltaMovesTheFinding) {
  const ConsolidatedFinding f = finding("a.py", 20);
  // Both ends of the window are inclusive, and 21 is an ordinary move of one line. A moved finding
  // takes the anchor's line and its count of 2.
  for (const std::int64_t line : {20 - kDelta, 20 + kDelta, std::int64_t{21}}) {
    SCOPED_TRACE(line);
    const auto out = apply_vex_verdict_to_finding(
        f, Value{{"verdict", "apply"}, {"corrected_anchor", {{"line", line}, {"replacement_line_count", 2}}}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->line_number, line);
    EXPECT_EQ(out->replacement_line_count, 2);
  }
}

TEST(ApplyVexVerdict, CorrectedAnchorBeyondTheDeltaIsDroppedAndTheVerdictStillApplies) {
  const ConsolidatedFinding f = finding("a.py", 20);
  for (const std::int64_t line : {20 - kDelta - 1, 20 + kDelta + 1}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(apply_vex_verdict_to_finding(
                  f, Value{{"verdict", "apply"}, {"corrected_anchor", {{"line", line}, {"replacement_line_count", 2}}}}),
              f);
    const auto out = apply_vex_verdict_to_finding(
        f, Value{{"verdict", "drop_cr_keep_prose"},
                 {"corrected_anchor", {{"line", line}, {"replacement_line_count", 2}}}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->line_number, 20);
    EXPECT_EQ(out->code_replacement, std::nullopt);
  }
  // Far from an extreme reported line, without overflow.
  ConsolidatedFinding extreme = finding("a.py", INT64_MIN);
  EXPECT_EQ(apply_vex_verdict_to_finding(
                extreme, Value{{"verdict", "apply"}, {"corrected_anchor", {{"line", 5}, {"replacement_line_count", 1}}}}),
            extreme);
}

// --- the verdict pass and the chain ----------------------------------------------------------

TEST(ApplyVerdictsAndFinalise, EachVerdictReachesItsOwnFinding) {
  TempDir root("verdict_pass");
  const std::vector<ConsolidatedFinding> findings = {finding("a.py", 10), finding("a.py", 20), finding("a.py", 30),
                                                     finding("a.py", 40), finding("a.py", 50), finding("a.py", 60)};
  VerdictsByIndex verdicts;
  verdicts[0] = parse(R"({"verdict": "reject_finding"})");
  verdicts[1] = parse(R"({"verdict": "apply", "corrected_anchor": {"line": 22, "replacement_line_count": 1}})");
  verdicts[2] = nullptr;
  verdicts[3] = parse(R"({"verdict": "Apply"})");
  verdicts[4] = parse(R"([1, 2])");
  verdicts[7] = parse(R"({"verdict": "reject_finding"})");  // no such finding

  // Only finding 1 changes and finding 0 is gone, so the result has five findings, each at its own
  // index's line.
  ConsolidatedFinding moved = findings[1];
  moved.line_number = 22;
  moved.snippet = "";  // line 22 is not in the (empty) diff map; never line 20's text
  const std::vector<ConsolidatedFinding> expected = {moved, findings[2], findings[3], findings[4], findings[5]};
  EXPECT_EQ(apply_verdicts_and_finalise(findings, verdicts, Value::object(), root.path()), expected);
}

TEST(ApplyVerdictsAndFinalise, ChainRunsAfterTheVerdicts) {
  TempDir root("verdict_chain");
  // A five-line file whose diff adds all five lines, so a moved finding's snippet can be read from
  // the diff ("+4" gives "4").
  write_file(root / "a.py", "1\n2\n3\n4\n5\n");
  const Value diff = {{"a.py", "diff --git a/a.py b/a.py\n@@ -0,0 +1,5 @@\n+1\n+2\n+3\n+4\n+5\n"}};
  // Each of the first three findings is removed or taken out by a different stage of the chain,
  // and only the fourth survives on its own.
  ConsolidatedFinding blank = finding("a.py", 1);
  blank.issue = "  ";  // the no-op dropper removes it
  const ConsolidatedFinding beyond = finding("a.py", 9);  // the orphan guard removes it
  ConsolidatedFinding unanchored = finding("", 2);        // moved into the summary, out of the list
  const ConsolidatedFinding kept = finding("a.py", 3);
  VerdictsByIndex verdicts;
  // Moved back into the file before the guard looks at it.
  verdicts[1] = parse(R"({"verdict": "apply", "corrected_anchor": {"line": 4, "replacement_line_count": 1}})");
  ConsolidatedFinding rescued = beyond;
  rescued.line_number = 4;
  rescued.snippet = "4";
  EXPECT_EQ(apply_verdicts_and_finalise({blank, beyond, unanchored, kept}, verdicts, diff, root.path()),
            (std::vector<ConsolidatedFinding>{rescued, kept}));
  EXPECT_EQ(apply_verdicts_and_finalise({blank, beyond, unanchored, kept}, {}, diff, root.path()),
            std::vector<ConsolidatedFinding>{kept});
}

// Its type name is none of the three stages the walk knows, so the walk refuses it.
class ForeignStage : public zelvo_core::comments::PostProcessor {
 public:
  std::optional<ConsolidatedFinding> process(const ConsolidatedFinding& f) override { return f; }
  std::string type_name() const override { return "SeverityBooster"; }
};

// Dropping every finding means the unchanged result can only come from the walk passing over this
// stage without calling it.
class DropAll : public detail::VexAlreadyAppliedSentinel {
 public:
  std::optional<ConsolidatedFinding> process(const ConsolidatedFinding&) override { return std::nullopt; }
};

TEST(WalkPostProcessorChain, SkipsTheSentinelAndRefusesUnknownStages) {
  const std::vector<ConsolidatedFinding> findings = {finding("a.py", 1), finding("b.py", 2)};
  // The sentinel's type is recognised, so even a stage derived from it is skipped.
  EXPECT_EQ(detail::walk_post_processor_chain({std::make_shared<DropAll>()}, findings), findings);
  // The known dropper ahead of the foreign stage does not prevent the error. The message names the
  // foreign type and what to decide about it.
  try {
    detail::walk_post_processor_chain(
        {std::make_shared<zelvo_core::comments::consolidator::NoOpSuggestionDropper>(), std::make_shared<ForeignStage>()},
        findings);
    ADD_FAILURE() << "no error";
  } catch (const base::NotImplementedError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown post-processor in canonical chain: SeverityBooster; decide whether the local Phase 3c should "
              "run it and update _apply_verdicts_and_finalise.");
  }
}

// --- the command ----------------------------------------------------------------------------

const std::string kCliPrefix = "\xf0\x9f\x92\xbb [cli] ";            // U+1F4BB
const std::string kPipelinePrefix = "\xf0\x9f\x94\xa7 [pipeline] ";  // U+1F527
// The head of each log line the command writes itself, naming where the line comes from.
const std::string kSite = "(cmd_apply_verdicts_and_finalize.cc:cmd_apply_verdicts_and_finalize:N) ";

// A well-formed drift reply with one aligned criterion, so the drift block prints and "AC-1" can
// be found in the output.
const std::string kDriftReply =
    "{\"intent_quality\": \"strong\", \"intent_quality_coaching\": \"\", \"na\": false, \"drift_score\": 0.0, "
    "\"per_ac\": [{\"ac_id\": \"AC-1\", \"verdict\": \"aligned\", \"evidence\": \"app.py:6\"}], "
    "\"summary\": \"Done.\"}";

// Logging is set up before capture so that the log lines land in the captured text.
std::string captured_stdout(const std::function<void()>& fn) {
  setup_local_logging();
  return zelvo::testing::capture_stdout(fn);
}

class ApplyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(jobs_);
    std::string text;
    for (int i = 1; i <= 16; ++i) text += "line " + std::to_string(i) + "\n";
    write_file(root_ + "/app.py", text);
    std::string diff = "diff --git a/app.py b/app.py\nindex 1..2 100644\n--- a/app.py\n+++ b/app.py\n@@ -1,2 +1,16 @@\n"
                       " line 1\n line 2\n";
    for (int i = 3; i <= 16; ++i) diff += "+line " + std::to_string(i) + "\n";
    diff_ = Value{{"app.py", diff}};
  }

  void write_snapshot(const std::vector<ConsolidatedFinding>& findings) {
    Value snapshot = Value::array();
    for (const auto& f : findings) snapshot.push_back(serialise_finding(f));
    write_file(jobs_ + "/consolidated_findings_snapshot.json", base::json_dumps_jobs(snapshot));
  }
  void write_diff_map() { write_file(jobs_ + "/diff_by_file.json", base::json_dumps_jobs(diff_)); }
  std::string verdict_path(int i) const { return jobs_ + "/vex_jobs/vex_verdict_" + std::to_string(i) + ".json"; }
  // Each job ties a finding index to the verdict file the command will read. skipped_indices holds
  // the findings that lay beyond the --max-vex-forks cap.
  void write_manifest(const std::vector<int>& indices, const Value& skipped) {
    Value manifest = Value::object();
    manifest["jobs"] = Value::array();
    for (int i : indices) {
      manifest["jobs"].push_back(Value{{"finding_index", i},
                                       {"job_file", jobs_ + "/vex_jobs/vex_job_" + std::to_string(i) + ".json"},
                                       {"output_file", verdict_path(i)}});
    }
    manifest["skipped_indices"] = skipped;
    write_file(jobs_ + "/vex_jobs/manifest.json", base::json_dumps_jobs(manifest));
  }

  // gitlab unless a test gives another platform, so the listing header shows [platform=gitlab].
  ParsedOptions options(const std::string& platform = "gitlab") const {
    ParsedOptions o;
    o.cmd = "apply-verdicts-and-finalize";
    o.jobs_dir = jobs_;
    o.platform = platform;
    return o;
  }

  // An exception from the command passes through to the test, which the fault tests rely on;
  // otherwise the exit code is returned.
  int run(const ParsedOptions& o, std::string& out) {
    int code = -1;
    out = captured_stdout([&] { code = detail::cmd_apply_verdicts_and_finalize(o, root_); });
    return code;
  }

  // What the listing of `findings` and the drift block print.
  // The listing and the drift block, then the line that names the listing
  // file, which holds them.
  std::vector<std::string> listing_and_drift(const std::vector<ConsolidatedFinding>& findings,
                                             const std::string& platform = "gitlab",
                                             const std::vector<std::string>& unverified = {}) {
    // The expected text is built by calling the listing and drift renderers directly. The
    // unverified reasons are handed over as marks, in the order of the findings that survive.
    std::vector<std::string> lines = output_lines(captured_stdout([&] {
      render_findings(findings, diff_, platform, VexMarks::per_finding(unverified));
      maybe_render_local_drift(jobs_);
    }));
    // The last line names the listing file under the jobs directory.
    lines.push_back(kCliPrefix + "INFO (listing_file.cc:write:N) [zelvo] listing  every line above, whole, to read page "
                    "by page as its line 1 says: " + jobs_ + "/listing.txt");
    return lines;
  }

  // The repository root and the jobs directory sit side by side in one temporary directory.
  TempDir dir_{"apply"};
  std::string root_ = dir_ / "repo";
  std::string jobs_ = dir_ / "jobs";
  Value diff_;
};

TEST_F(ApplyCommandTest, MissingSnapshotEndsWithOne) {
  write_diff_map();
  std::string out;
  // Only the snapshot's absence is reported: one error line, exit code 1.
  EXPECT_EQ(run(options(), out), 1);
  EXPECT_EQ(output_lines(out), std::vector<std::string>{kCliPrefix + "ERROR " + kSite +
                                                        "[zelvo] apply-verdicts  snapshot not found: " + jobs_ +
                                                        "/consolidated_findings_snapshot.json (did you run "
                                                        "classify-and-build-vex-jobs first?)"});
}

TEST_F(ApplyCommandTest, MissingDiffMapEndsWithOneAfterTheSnapshotIsRead) {
  write_snapshot({finding("app.py", 3)});
  std::string out;
  EXPECT_EQ(run(options(), out), 1);
  EXPECT_EQ(output_lines(out), std::vector<std::string>{kCliPrefix + "ERROR " + kSite +
                                                        "[zelvo] apply-verdicts  missing prepare artifacts at " +
                                                        jobs_ + "/diff_by_file.json \u2014 run Phase 1 (prepare) first."});
  // A malformed snapshot is the first error.
  write_file(jobs_ + "/consolidated_findings_snapshot.json", "[{");
  EXPECT_THROW(run(options(), out), base::DecodeError);
  // A snapshot entry that has only line_number fails on a missing key before the missing diff map
  // is noticed.
  write_file(jobs_ + "/consolidated_findings_snapshot.json", R"([{"line_number": 3}])");
  EXPECT_THROW(run(options(), out), base::KeyError);
}

TEST_F(ApplyCommandTest, AppliesTheVerdictsThenListsAndPrintsTheDriftBlock) {
  // Finding 5 is prose-only and has no job. Manifest jobs cover 0 to 4, and the skipped index 6
  // alone makes the "1 finding(s) bypassed" warning.
  const std::vector<ConsolidatedFinding> findings = {finding("app.py", 5),  finding("app.py", 7),
                                                     finding("app.py", 8),  finding("app.py", 9),
                                                     finding("app.py", 10), finding("app.py", 2, false)};
  write_snapshot(findings);
  write_diff_map();
  write_manifest({0, 1, 2, 3, 4}, Value::array({6}));
  write_file(verdict_path(0), R"({"verdict": "apply", "reason": "ok",
                                  "corrected_anchor": {"line": 6, "replacement_line_count": 2}})");
  write_file(verdict_path(1), R"({"verdict": "reject_finding", "reason": "false alarm"})");
  // none for 2
  write_file(verdict_path(3), "{\"verdict\": ");
  write_file(verdict_path(4), R"({"verdict": "APPLY"})");
  write_file(jobs_ + "/drift_intent.json", R"({"requested": true, "acceptance_criteria": "- AC-1 works"})");
  write_file(jobs_ + "/drift_output.json", kDriftReply);

  std::string out;
  // The order expected below: the cap warning first, then one warning per finding without a usable
  // verdict in index order, then the rejection.
  ASSERT_EQ(run(options(), out), 0);

  ConsolidatedFinding moved = findings[0];
  moved.line_number = 6;
  moved.replacement_line_count = 2;
  std::vector<std::string> expected = {
      kCliPrefix + "WARNING " + kSite + "[zelvo] apply-verdicts  1 finding(s) bypassed Vex due to --max-vex-forks cap",
      kPipelinePrefix + "WARNING " + kSite + "[zelvo] apply-verdicts  missing verdict for finding 2 at " + verdict_path(2) +
          " \u2014 passthrough",
      kPipelinePrefix + "WARNING " + kSite + "[zelvo] apply-verdicts  malformed verdict for finding 3: " +
          // The parser's position in the file's text.
          base::json_parse("{\"verdict\": ").error + " \u2014 passthrough",
      kPipelinePrefix + "INFO (verdicts.cc:apply_verdicts_and_finalise_marked:N) [zelvo] apply-verdicts  Vex rejected "
                        "finding 1 at app.py:7 (kai): false alarm",
  };
  // Finding 1 is removed, so the remaining reasons shift by one to sit beside findings 2, 3 and 4.
  // Finding 5, beyond the list, gets none.
  const std::vector<std::string> tail =
      listing_and_drift({moved, findings[2], findings[3], findings[4], findings[5]}, "gitlab",
                        {"", "Vex job 2 wrote no verdict file", "the verdict of Vex job 3 is not valid JSON",
                         "the verdict of Vex job 4 could not be applied: unknown verdict 'APPLY'"});
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(output_lines(out), expected);
  // Five findings remain of the six.
  EXPECT_NE(out.find("FINDINGS \u2014 5 total  [platform=gitlab]"), std::string::npos);
  EXPECT_NE(out.find("AC-1"), std::string::npos);  // the drift block is there
  // The rejected finding's issue text does not appear anywhere in the output.
  EXPECT_EQ(out.find("Issue at 7"), std::string::npos);

  // Nothing was written but the listing file: the command runs again to the same output.
  std::string again;
  ASSERT_EQ(run(options(), again), 0);
  EXPECT_EQ(output_lines(again), output_lines(out));
}

TEST_F(ApplyCommandTest, WithoutVexManifestEveryFindingPassesToTheChain) {
  const std::vector<ConsolidatedFinding> findings = {finding("app.py", 4), finding("app.py", 30)};
  write_snapshot(findings);
  write_diff_map();
  std::string out;
  ParsedOptions o = options("");
  // An empty platform is passed to see which platform the listing falls back to.
  ASSERT_EQ(run(o, out), 0);
  // The orphan guard drops line 30 of a twelve-line file, saying so; an empty platform is github.
  std::vector<std::string> expected = {kPipelinePrefix +
                                       "WARNING (verdicts.cc:walk_post_processor_chain:N) [zelvo] apply-verdicts  "
                                       "dropped finding at app.py:30 (OrphanLineGuardPostProcessor): its line lies "
                                       "beyond the end of the file"};
  // The host's instructions quote the drop line, so the words the command prints are checked
  // against them.
  EXPECT_NE(zelvo::testing::read_file(zelvo::testing::source_dir() + "/src/skill/orchestrator.md")
                .find("`[zelvo] apply-verdicts  dropped finding at <file>:<line>`"),
            std::string::npos);
  for (std::string& line :
       listing_and_drift({findings[0]}, "github", {"no Vex job was made for it (vex_jobs/manifest.json is missing)"})) {
    expected.push_back(std::move(line));
  }
  EXPECT_EQ(output_lines(out), expected);
}

// Entries are read in order, so the second entry for index 1 replaces the first and Vex's
// rejection wins. A rejection without a reason is said as "no reason given".
TEST_F(ApplyCommandTest, NullVerdictAndLaterDuplicateEntries) {
  const std::vector<ConsolidatedFinding> findings = {finding("app.py", 4), finding("app.py", 6)};
  write_snapshot(findings);
  write_diff_map();
  Value manifest = Value::object();
  manifest["jobs"] = Value::array({Value{{"finding_index", 0}, {"job_file", "j"}, {"output_file", verdict_path(0)}},
                                   Value{{"finding_index", 1}, {"job_file", "j"}, {"output_file", jobs_ + "/first.json"}},
                                   Value{{"finding_index", 1}, {"job_file", "j"}, {"output_file", jobs_ + "/second.json"}}});
  // A null skipped_indices is accepted as none skipped, unlike the number 3 in the fault test
  // below.
  manifest["skipped_indices"] = nullptr;
  write_file(jobs_ + "/vex_jobs/manifest.json", base::json_dumps_jobs(manifest));
  // The file holds JSON null: finding 0 stays and is marked as having a null verdict.
  write_file(verdict_path(0), "null");
  write_file(jobs_ + "/first.json", R"({"verdict": "apply"})");
  write_file(jobs_ + "/second.json", R"({"verdict": "reject_finding"})");
  std::string out;
  ASSERT_EQ(run(options(), out), 0);
  std::vector<std::string> expected = {
      kPipelinePrefix + "INFO (verdicts.cc:apply_verdicts_and_finalise_marked:N) [zelvo] apply-verdicts  "
                        "Vex rejected finding 1 at app.py:6 (kai): no reason given"};
  for (std::string& line : listing_and_drift({findings[0]}, "gitlab", {"the verdict of Vex job 0 is null"})) {
    expected.push_back(std::move(line));
  }
  EXPECT_EQ(output_lines(out), expected);
}

// One review whose code replacements meet Vex in every way there is: each
// listed block says whether Vex checked its code, and the finding that Vex
// rejected is named with its reason.
TEST_F(ApplyCommandTest, EveryShownReplacementSaysWhetherVexCheckedIt) {
  // kVerdict writes the row's text as the verdict file. kNoFile makes a job whose file is never
  // written. kSkipped puts the finding beyond the cap. kNoJob does neither, which the listing
  // reads as a file that could not be read.
  enum Job { kVerdict, kNoFile, kSkipped, kNoJob };
  struct Row {
    Job job;
    std::string verdict;
    std::string mark;  // "" for none; "-" when the finding is not listed
  };
  std::string many_values = "0";
  // The list holds 100,001 numbers, and the reason's object and its list add more, so the file
  // passes the 100000-value bound while staying valid JSON.
  for (int i = 0; i < 100000; ++i) many_values += ", 0";
  const std::vector<Row> rows = {
      {kVerdict, R"({"verdict": "apply", "reason": "Right."})", ""},
      {kNoFile, "", "Vex job 1 wrote no verdict file"},
      {kVerdict, "{\"verdict\": ", "the verdict of Vex job 2 is not valid JSON"},
      {kVerdict, R"({"verdict": "reject_finding", "reason": "Not a bug:\nthe loop is bounded."})", "-"},
      {kSkipped, "", "it lay beyond the --max-vex-forks cap, so no Vex job was made for it"},
      {kNoJob, "", "its file could not be read, so no Vex job was made for it"},
      {kVerdict, R"({"verdict": "APPLY"})", "the verdict of Vex job 6 could not be applied: unknown verdict 'APPLY'"},
      {kVerdict, "null", "the verdict of Vex job 7 is null"},
      {kVerdict, R"({"verdict": "drop_cr_keep_prose"})", ""},  // no code is left to mark
      // Vex put the fix elsewhere, but that line was not taken: shown at the
      // reviewer's line, where Vex did not place it.
      {kVerdict, R"({"verdict": "apply", "corrected_anchor": {"line": 22, "replacement_line_count": 1}})",
       "Vex job 9 put it at another line, line 22, 10 lines from the reported line (at most 5 are taken), so it "
       "stands at the reviewer's line, where Vex did not place it"},
      {kVerdict, R"({"verdict": "apply", "corrected_anchor": "line 9"})",
       "Vex job 10 put it at another line, which could not be read, so it stands at the reviewer's line, where Vex "
       "did not place it"},
      // Valid JSON beyond what a verdict is read with.
      {kVerdict, R"({"verdict": "apply", "reason": [)" + many_values + "]}",
       "the verdict of Vex job 11 was not read: it holds more than 100000 JSON values"},
      {kVerdict, std::string(600, '[') + std::string(600, ']'),
       "the verdict of Vex job 12 was not read: it nests deeper than 512 levels"},
  };
  std::vector<ConsolidatedFinding> findings;
  std::vector<int> jobs;
  Value skipped = Value::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    findings.push_back(finding("app.py", static_cast<std::int64_t>(i) + 3));
    const int index = static_cast<int>(i);
    if (rows[i].job == kVerdict || rows[i].job == kNoFile) jobs.push_back(index);
    if (rows[i].job == kSkipped) skipped.push_back(index);
  }
  write_snapshot(findings);
  write_diff_map();
  write_manifest(jobs, skipped);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].job == kVerdict) write_file(verdict_path(static_cast<int>(i)), rows[i].verdict);
  }

  std::string out;
  ASSERT_EQ(run(options(), out), 0);
  // Each listed finding's mark, by its line, and what stands right above the mark.
  const std::regex header("^\\[\\d+\\] MEDIUM \u2014 app\\.py:(\\d+)  \\(kai\\)$");
  const std::string mark = ")      Vex:        unverified \u2014 ";
  std::map<std::int64_t, std::string> marks;
  std::int64_t current = 0;
  std::string above;
  for (const std::string& line : output_lines(out)) {
    std::smatch m;
    // The header is matched only in the text after the log line's head.
    const std::string message = line.substr(line.find(") ") + 2);  // after the channel's head
    if (std::regex_match(message, m, header)) {
      current = std::stoll(m[1].str());
      marks[current] = "";
    } else if (const std::size_t at = line.find(mark); at != std::string::npos) {
      EXPECT_EQ(marks[current], "") << "a second mark at line " << current;
      marks[current] = line.substr(at + mark.size());
      EXPECT_NE(above.find(")        \u2502 fixed " + std::to_string(current)), std::string::npos) << above;
    }
    above = line;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t line = static_cast<std::int64_t>(i) + 3;
    SCOPED_TRACE(line);
    // "-" rows are findings removed by their verdict and must not be listed at all.
    if (rows[i].mark == "-") {
      EXPECT_EQ(marks.count(line), 0u);
    } else {
      ASSERT_EQ(marks.count(line), 1u) << "not listed";
      EXPECT_EQ(marks[line], rows[i].mark);
    }
  }
  // The reason's line break is written as backslash and n, keeping the rejection on one log line.
  EXPECT_NE(out.find("[zelvo] apply-verdicts  Vex rejected finding 3 at app.py:6 (kai): Not a bug:\\nthe loop is "
                     "bounded.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Issue at 6"), std::string::npos) << out;
  // A verdict beyond a bound is said in the listing's words, naming the bound.
  for (const std::string said :
       {"malformed verdict for finding 11: it holds more than 100000 JSON values \u2014 passthrough\n",
        "malformed verdict for finding 12: it nests deeper than 512 levels \u2014 passthrough\n"}) {
    EXPECT_NE(out.find(said), std::string::npos) << said;
  }

  // The host is told to act on these words: the orchestrator quotes what
  // the command prints.
  const std::string orchestrator =
      zelvo::testing::read_file(zelvo::testing::source_dir() + "/src/skill/orchestrator.md");
  // Each phrase must appear both in the host's instructions and in this run's output, so the
  // instructions stay tied to what is printed.
  for (const std::string said : {"Vex:        unverified \u2014 ", "Vex rejected finding ", "Vex job ",
                                 "could not be applied", "is null", "beyond the --max-vex-forks cap"}) {
    EXPECT_NE(orchestrator.find(said), std::string::npos) << said;
    EXPECT_NE(out.find(said), std::string::npos) << said;
  }
}

// A missing "jobs" list or a job without finding_index or output_file raises KeyError. A
// skipped_indices that is a number raises TypeError, and text that is not JSON raises DecodeError.
// None of these is turned into an exit code.
TEST_F(ApplyCommandTest, ManifestFaultsEndTheCommand) {
  write_snapshot({finding("app.py", 4)});
  write_diff_map();
  std::string out;
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {R"({"skipped_indices": []})", [&] { EXPECT_THROW(run(options(), out), base::KeyError); }},
      {R"({"jobs": [{"finding_index": 0}]})", [&] { EXPECT_THROW(run(options(), out), base::KeyError); }},
      {R"({"jobs": [{"output_file": "x"}]})", [&] { EXPECT_THROW(run(options(), out), base::KeyError); }},
      {R"({"jobs": [], "skipped_indices": 3})", [&] { EXPECT_THROW(run(options(), out), base::TypeError); }},
      {"[", [&] { EXPECT_THROW(run(options(), out), base::DecodeError); }},
  };
  for (const auto& [manifest, check] : cases) {
    SCOPED_TRACE(manifest);
    write_file(jobs_ + "/vex_jobs/manifest.json", manifest);
    check();
  }
  // A verdict file that cannot be read ends the command too.
  write_manifest({0}, Value::array());
  // A directory at the verdict path cannot be read as a file, so the read raises OSError rather
  // than counting as a missing verdict.
  fs::create_directories(verdict_path(0));
  EXPECT_THROW(run(options(), out), base::OSError);
}

}  // namespace
}  // namespace zelvo::skill
