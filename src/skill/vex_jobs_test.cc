// Phase 3a: reading a finding's file under the repository root, the Vex
// job files and manifest, and the command.
#include "skill/vex_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/directory.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/value.h"
#include "core/models.h"
#include "core/verifier.h"
#include "logging/test_support.h"
#include "skill/consolidate_testing.h"
#include "skill/consolidation.h"
#include "skill/jobs_dir.h"
#include "skill/prepare_testing.h"
#include "skill/finding_testing.h"
#include "skill/snapshot_record.h"

namespace zelvo::skill {
namespace {

using testing::sample_finding;
namespace fs = std::filesystem;
namespace models = zelvo_core::comments::models;
using base::Value;
using models::ConsolidatedFinding;
using logging::testing::output_lines;
using zelvo::testing::capture_stderr;
using zelvo::testing::names_in;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// --- a finding's file under the repository root ----------------------------------------

class RepoFileTest : public ::testing::Test {
 protected:
  // SetUp builds a repository root and an outside directory beside it. It writes a file with both
  // line-end styles, a file named latin1.txt that the reader must refuse, a subdirectory, a link
  // inside the root that points outside it, and a relative link that stays inside.
  void SetUp() override {
    // The content holds one CR LF pair and one lone CR, so the expected reads show that only the
    // pair is normalised.
    write_file(root_ + "/src/a.py", "one\r\ntwo\rthree\n");
    write_file(outside_ + "/secret.txt", "secret\n");
    write_file(root_ + "/latin1.txt", "caf\xe9\n");
    fs::create_directories(root_ + "/dir");
    // escape.txt sits in the root by name but resolves to outside_, so the reader must judge a
    // path by where it resolves and not by its text.
    fs::create_symlink(outside_ + "/secret.txt", root_ + "/escape.txt");
    // A relative link target resolves against the link's own directory, so alias.py reaches
    // root_/src/a.py and stays inside.
    fs::create_symlink("src/a.py", root_ + "/alias.py");
  }
  // Members initialise in declaration order, so dir_ must come before root_ and outside_, which
  // are built from it.
  TempDir dir_{"repo_file"};
  std::string root_ = dir_ / "repo";
  std::string outside_ = dir_ / "outside";
};

// CR LF becomes LF; a lone CR is text, as git counts lines.
TEST_F(RepoFileTest, ReadsRegularFilesInsideTheRootWithLfLineEnds) {
  // Only the CR LF after "one" collapses to LF; the lone CR after "two" stays in the text.
  EXPECT_EQ(read_repo_file_safely(root_, "src/a.py"), "one\ntwo\rthree\n");
  // Dot segments and doubled slashes are normalised before the lookup, so this names the same file
  // as "src/a.py".
  EXPECT_EQ(read_repo_file_safely(root_, "./src//a.py"), "one\ntwo\rthree\n");
  EXPECT_EQ(read_repo_file_safely(root_, "alias.py"), "one\ntwo\rthree\n");  // a link that stays inside
  // An absolute path is accepted when it lies under the root.
  EXPECT_EQ(read_repo_file_safely(root_, root_ + "/src/a.py"), "one\ntwo\rthree\n");
}

// Each path fails for a different reason: missing, a directory, empty, escaping by "..", absolute
// and outside, a link that escapes, a system file, bytes the reader refuses, and a regular file
// used as a directory.
TEST_F(RepoFileTest, AnythingElseIsUnreadable) {
  for (const std::string& path : {std::string("missing.py"), std::string("dir"), std::string(""),
                                  std::string("../outside/secret.txt"), outside_ + "/secret.txt",
                                  std::string("escape.txt"), std::string("/etc/passwd"), std::string("latin1.txt"),
                                  std::string("src/a.py/x")}) {
    // SCOPED_TRACE puts the current path into any failure message from this loop iteration.
    SCOPED_TRACE(path);
    EXPECT_EQ(read_repo_file_safely(root_, path), std::nullopt);
  }
  // A root that does not exist gives nullopt rather than an exception.
  EXPECT_EQ(read_repo_file_safely(dir_ / "no_such_root", "src/a.py"), std::nullopt);
}

TEST_F(RepoFileTest, UnreadablePermissionsCountAsUnreadable) {
  // A process with effective uid 0 reads files whatever their mode bits are, so the expectation
  // below would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads anything";
  // With every mode bit cleared, opening the file fails, and the reader must turn that failure
  // into nullopt.
  fs::permissions(root_ + "/src/a.py", fs::perms::none);
  EXPECT_EQ(read_repo_file_safely(root_, "src/a.py"), std::nullopt);
}

// --- the Vex jobs ------------------------------------------------------------------------

class VexJobsTest : public ::testing::Test {
 protected:
  // Every file the sample findings name exists and has three lines, so readability never decides
  // eligibility in these tests unless a test removes a file.
  void SetUp() override {
    for (const std::string name : {"a.py", "b.py", "c.py", "d.py", "e.py", "f.py"}) {
      write_file(root_ + "/" + name, "line 1\nline 2\nline 3\n");
    }
  }
  // job_bytes builds the expected job file without using the code under test. It builds prompts
  // from the file's text, adds the finding index and the verdict path
  // vex_dir/vex_verdict_<i>.json, and serialises with json_dumps_jobs, so a byte comparison also
  // checks key order and formatting.
  std::string job_bytes(const ConsolidatedFinding& f, std::int64_t i, const std::string& vex_dir) {
    const auto [system_prompt, user_prompt] = build_vex_prompts(read_file(root_ + "/" + f.file_path), f);
    Value job = Value::object();
    job["system_prompt"] = system_prompt;
    job["user_prompt"] = user_prompt;
    job["finding_index"] = i;
    job["output_file_path"] = vex_dir + "/vex_verdict_" + std::to_string(i) + ".json";
    return base::json_dumps_jobs(job);
  }

  // The vex_jobs directory of `jobs`, as classify-and-build-vex-jobs opens it.
  static base::Directory vex_of(const std::string& jobs) {
    // The jobs directory is created first so that it exists when it is opened as a
    // base::Directory.
    base::make_dirs(jobs);
    return base::Directory(jobs).subdirectory(VEX_JOBS_DIR);
  }

  // dir_ is declared first so that root_ and jobs_ can be built from it.
  TempDir dir_{"vex_jobs"};
  std::string root_ = dir_ / "repo";
  std::string jobs_ = dir_ / "jobs";
};

// The prompts come from the core verifier's own constant and build_prompt, so a forked Vex job
// sees the same text the in-process verifier would.
TEST_F(VexJobsTest, PromptsAreTheVerifiersOwn) {
  const ConsolidatedFinding f = sample_finding("a.py", 2, std::vector<std::string>{"line two"});
  const auto [system_prompt, user_prompt] = build_vex_prompts("line 1\nline 2\n", f);
  EXPECT_EQ(system_prompt, zelvo_core::comments::verifier::VEX_SYSTEM_PROMPT);
  EXPECT_EQ(user_prompt, zelvo_core::comments::verifier::VexVerifier::build_prompt("line 1\nline 2\n", f));
}

// Only findings given a code replacement (cr) are eligible: here indices 0, 2 and 5. With a cap of
// 1, index 0 gets a job, 2 and 5 go to skipped_indices, and the warning counts those 2.
TEST_F(VexJobsTest, CapKeepsTheFirstEligibleFindingsAndListsTheRest) {
  const std::vector<std::string> cr = {"fixed"};
  const std::vector<ConsolidatedFinding> findings = {sample_finding("a.py", 1, cr), sample_finding("b.py", 1),
                                                     sample_finding("c.py", 2, cr), sample_finding("d.py", 1),
                                                     sample_finding("e.py", 1),     sample_finding("f.py", 3, cr)};
  Value manifest;
  // capture_stderr collects what the build prints to standard error, so the warning can be
  // compared exactly.
  const std::string err = capture_stderr([&] { manifest = build_vex_job_manifest(findings, root_, vex_of(jobs_), 1); });
  EXPECT_EQ(err,
            "warning: max_vex_forks=1 cap reached; 2 finding(s) will pass through without Vex verification.\n");
  const std::string vex_dir = jobs_ + "/vex_jobs";
  // The manifest lists each job's finding_index, job_file and output_file, then the skipped
  // indices in ascending order. Findings without a replacement appear in neither list.
  EXPECT_EQ(base::json_dumps_jobs(manifest), "{\n"
                                             "  \"jobs\": [\n"
                                             "    {\n"
                                             "      \"finding_index\": 0,\n"
                                             "      \"job_file\": \"" + vex_dir + "/vex_job_0.json\",\n"
                                             "      \"output_file\": \"" + vex_dir + "/vex_verdict_0.json\"\n"
                                             "    }\n"
                                             "  ],\n"
                                             "  \"skipped_indices\": [\n"
                                             "    2,\n"
                                             "    5\n"
                                             "  ]\n"
                                             "}");
  // A job writes a .json and a .txt file. No verdict file is created, and skipped findings leave
  // no files.
  EXPECT_EQ(names_in(vex_dir), (std::vector<std::string>{"vex_job_0.json", "vex_job_0.txt"}));
  EXPECT_EQ(read_file(vex_dir + "/vex_job_0.json"), job_bytes(findings[0], 0, vex_dir));
}

// Indices 0 and 2 are unreadable, yet they still use two of the three cap slots. Only index 1 gets
// a job, and index 3 is skipped rather than moved up into a freed slot.
TEST_F(VexJobsTest, UnreadableFileGetsNoJobAndGivesItsPlaceToNoOne) {
  const std::vector<std::string> cr = {"fixed"};
  const std::vector<ConsolidatedFinding> findings = {sample_finding("missing.py", 1, cr), sample_finding("b.py", 2, cr),
                                                     sample_finding("../outside.py", 1, cr), sample_finding("c.py", 3, cr)};
  // outside.py really exists just outside the root, so its rejection comes from leaving the root
  // and not from a missing file.
  write_file(dir_ / "outside.py", "secret\n");
  Value manifest;
  const std::string err = capture_stderr([&] { manifest = build_vex_job_manifest(findings, root_, vex_of(jobs_), 3); });
  // The cap warning is printed before the per-file skip warnings, so the split into capped and
  // skipped findings is made before any file is read.
  EXPECT_EQ(err,
            "warning: max_vex_forks=3 cap reached; 1 finding(s) will pass through without Vex verification.\n"
            "warning: vex skip \"missing.py\": file unreadable under repo_root=" + root_ +
                "; finding will pass through unmodified.\n"
                "warning: vex skip \"../outside.py\": file unreadable under repo_root=" + root_ +
                "; finding will pass through unmodified.\n");
  ASSERT_EQ(manifest["jobs"].size(), 1u);
  EXPECT_EQ(manifest["jobs"][0]["finding_index"], 1);
  // skipped_indices lists only the finding past the cap; the two unreadable findings appear in
  // neither list.
  EXPECT_EQ(manifest["skipped_indices"], Value::array({3}));
  EXPECT_EQ(names_in(jobs_ + "/vex_jobs"), (std::vector<std::string>{"vex_job_1.json", "vex_job_1.txt"}));
}

// Before a new run's snapshot, every Vex job and result of the earlier run
// goes, whatever index it has; only regular files of the names this phase
// writes, exactly as it writes them.
TEST_F(VexJobsTest, ClearingRemovesOnlyTheFilesOfItsOwnNames) {
  // The directory is filled by hand, with no build run, so the clear is tested on its own.
  const std::string vex_dir = jobs_ + "/vex_jobs";
  fs::create_directories(vex_dir);
  // Our names are manifest.json and vex_job_<n>.json, vex_job_<n>.txt and vex_verdict_<n>.json for
  // a plain decimal n. These include indices such as 12 that are outside this run's list.
  const std::vector<std::string> ours = {"manifest.json",  "vex_verdict_0.json", "vex_verdict_12.json",
                                         "vex_job_12.json", "vex_job_12.txt",     "vex_job_0.txt"};
  // Near-misses that must survive: a non-numeric index, a leading zero, a sign, an empty index, an
  // extra suffix, an upper-case extension, and an index longer than any 64-bit value.
  const std::vector<std::string> theirs = {
      "notes.md",           "vex_job_notes.txt", "vex_verdict_backup.json", "vex_job_old.json",
      "vex_verdict_01.json", "vex_job_-1.json",  "vex_job_+1.json",        "vex_verdict_.json",
      "vex_job_1.json.bak", "vex_job_1.JSON",    "vex_verdict_99999999999999999999.json"};
  for (const std::string& name : ours) write_file(vex_dir + "/" + name, "{}");
  for (const std::string& name : theirs) write_file(vex_dir + "/" + name, "{}");
  // Of our names, but no regular file: neither is ours to remove.
  fs::create_directory(vex_dir + "/vex_verdict_7.json");
  // The link at vex_job_8.json points at notes.md. Neither the link nor its target may be removed.
  fs::create_symlink("notes.md", vex_dir + "/vex_job_8.json");
  // {0, 3} are the finding indices this run will write. Regular files of our names go whatever
  // their index, while obstacles are judged only at these indices.
  clear_vex_results(vex_of(jobs_), {0, 3});
  std::vector<std::string> left = theirs;
  left.push_back("vex_job_8.json");
  left.push_back("vex_verdict_7.json");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(vex_dir), left);
  // notes.md keeps its content, so the link was not followed when the clear ran.
  EXPECT_EQ(read_file(vex_dir + "/notes.md"), "{}");
}

// What stands where this run's files go fails it before anything is
// removed: a directory at any of its names, or anything but a regular file
// where its Vex fork writes a verdict.
TEST_F(VexJobsTest, WhatStandsInTheWayFailsBeforeAnythingGoes) {
  const std::string vex_dir = jobs_ + "/vex_jobs";
  // Each case puts either a directory or a symlink at one name and gives the exception kind
  // expected.
  struct Case {
    std::string name;
    bool directory;  // else a link
    const char* kind;
  };
  // A directory at any name this run writes for index 3 raises IsADirectoryError. A symlink where
  // a verdict goes raises FileExistsError.
  const std::vector<Case> cases = {
      {"manifest.json", true, "IsADirectoryError"},     {"vex_job_3.json", true, "IsADirectoryError"},
      {"vex_job_3.txt", true, "IsADirectoryError"},     {"vex_verdict_3.json", true, "IsADirectoryError"},
      {"vex_verdict_3.json", false, "FileExistsError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh with earlier-run files that a successful clear would remove, so an
    // unchanged listing proves nothing went before the error.
    fs::remove_all(vex_dir);
    fs::create_directories(vex_dir);
    write_file(vex_dir + "/vex_verdict_0.json", "{}");
    write_file(vex_dir + "/vex_job_0.json", "{}");
    // The manifest is written as a regular file except in the case where the manifest name itself
    // is the obstacle.
    if (c.name != "manifest.json") write_file(vex_dir + "/manifest.json", "{}");
    if (c.directory) fs::create_directory(vex_dir + "/" + c.name);
    else fs::create_symlink("vex_verdict_0.json", vex_dir + "/" + c.name);
    // The listing is taken after the obstacle is placed, so the comparison below checks that the
    // failed clear changed nothing.
    const std::vector<std::string> before = names_in(vex_dir);
    try {
      clear_vex_results(vex_of(jobs_), {0, 3});
      // Reached only if clear_vex_results returns normally, which each case forbids.
      ADD_FAILURE() << "no error";
    } catch (const base::OSError& e) {
      // kind() returns a C string, so STREQ compares its text rather than its pointer.
      EXPECT_STREQ(e.kind(), c.kind);
      // The message must quote the full offending path in single quotes.
      EXPECT_NE(std::string(e.what()).find("'" + vex_dir + "/" + c.name + "'"), std::string::npos) << e.what();
    }
    // Every name is checked before any removal, so a failure leaves the directory exactly as it
    // was.
    EXPECT_EQ(names_in(vex_dir), before);
  }
  // A FIFO where a verdict goes is no verdict either.
  fs::remove_all(vex_dir);
  fs::create_directories(vex_dir);
  // mkfifo returns 0 on success. The FIFO sits at the verdict path of index 0, which this run
  // writes.
  ASSERT_EQ(::mkfifo((vex_dir + "/vex_verdict_0.json").c_str(), 0600), 0);
  // A FIFO is rejected like a link: only a regular file, or nothing, may stand where a verdict
  // goes.
  EXPECT_THROW(clear_vex_results(vex_of(jobs_), {0}), base::FileExistsError);
  // The same names away from this run's jobs stand in no one's way.
  EXPECT_NO_THROW(clear_vex_results(vex_of(jobs_), {1}));
  EXPECT_EQ(names_in(vex_dir), (std::vector<std::string>{"vex_verdict_0.json"}));
}

// Eligibility follows whether a replacement is present, not its length. The finding made with no
// replacement gets no job, while an empty list still gets job 1. Nothing is printed because
// nothing is capped or unreadable.
TEST_F(VexJobsTest, EmptyReplacementGetsAJobAndNoReplacementNone) {
  const std::vector<ConsolidatedFinding> findings = {sample_finding("a.py", 1), sample_finding("b.py", 2, std::vector<std::string>{})};
  Value manifest;
  EXPECT_EQ(capture_stderr([&] { manifest = build_vex_job_manifest(findings, root_, vex_of(jobs_), 20); }), "");
  ASSERT_EQ(manifest["jobs"].size(), 1u);
  EXPECT_EQ(manifest["jobs"][0]["finding_index"], 1);
  EXPECT_EQ(read_file(jobs_ + "/vex_jobs/vex_job_1.json"), job_bytes(findings[1], 1, jobs_ + "/vex_jobs"));
}

TEST_F(VexJobsTest, NothingEligibleStillMakesTheDirectory) {
  // A single ineligible finding gives empty jobs and skipped lists. The vex_jobs directory still
  // exists, and it is empty.
  const Value manifest = build_vex_job_manifest({sample_finding("a.py", 1)}, root_, vex_of(jobs_), 20);
  EXPECT_EQ(base::json_dumps_jobs(manifest), "{\n  \"jobs\": [],\n  \"skipped_indices\": []\n}");
  EXPECT_TRUE(fs::is_directory(jobs_ + "/vex_jobs"));
  EXPECT_TRUE(names_in(jobs_ + "/vex_jobs").empty());
}

TEST_F(VexJobsTest, RelativeJobsDirectoryGivesRelativeNormalisedPaths) {
  // The working directory moves to the scratch directory for this scope, so "./jobs//" resolves to
  // jobs_.
  zelvo::testing::ScopedCwd cwd(dir_.path());
  const Value manifest =
      build_vex_job_manifest({sample_finding("a.py", 1, std::vector<std::string>{"x"})}, root_, vex_of("./jobs//"), 20);
  // The paths stay relative but normalised: "./jobs//" gives "jobs/vex_jobs/vex_job_0.json".
  EXPECT_EQ(manifest["jobs"][0]["job_file"], "jobs/vex_jobs/vex_job_0.json");
  EXPECT_EQ(manifest["jobs"][0]["output_file"], "jobs/vex_jobs/vex_verdict_0.json");
  // The path stored in the job file equals the manifest's output_file, so the fork writes its
  // verdict where the manifest will look.
  EXPECT_EQ(base::json_parse(read_file(jobs_ + "/vex_jobs/vex_job_0.json")).value["output_file_path"],
            "jobs/vex_jobs/vex_verdict_0.json");
}

// --- the command ---------------------------------------------------------------------------

const std::string kPipelineInfo = "\xf0\x9f\x94\xa7 [pipeline] INFO ";  // U+1F527

class ClassifyCommandTest : public ::testing::Test {
 protected:
  // SetUp writes the agent definitions and a four-line app.py. The jobs directory is left for each
  // test to prepare.
  void SetUp() override {
    fs::create_directories(agents_);
    testing::write_agents(agents_);
    write_file(root_ + "/app.py", "import os\nx = 1\ny = 2\nz = 3\n");
  }

  // options fills in only the command, the jobs directory and the cap. The cap defaults to
  // DEFAULT_MAX_VEX_FORKS.
  ParsedOptions options(std::int64_t cap = DEFAULT_MAX_VEX_FORKS) const {
    ParsedOptions o;
    o.cmd = "classify-and-build-vex-jobs";
    o.jobs_dir = jobs_;
    o.max_vex_forks = cap;
    return o;
  }

  // A prepared jobs directory whose leo and kai replies are written.
  void prepare_jobs(const std::string& leo_reply) {
    testing::write_diff_map(jobs_, {{"app.py", "diff --git a/app.py b/app.py\nindex 1..2 100644\n--- a/app.py\n"
                                               "+++ b/app.py\n@@ -1,2 +1,4 @@\n import os\n x = 1\n+y = 2\n"
                                               "+z = 3\n"}});
    // The manifest names leo and kai. kai's reply is clean, so every finding comes from leo_reply.
    testing::write_manifest_for(jobs_, {"leo", "kai"});
    write_file(jobs_ + "/leo_output.json", leo_reply);
    write_file(jobs_ + "/kai_output.json", R"({"status": "clean", "summary": "Fine.", "confidence": 0.8})");
  }

  // run calls the command directly, with the repository root and the agents directory, and
  // captures both output streams. Exceptions propagate to the caller.
  int run(const ParsedOptions& o, std::string& out, std::string& err) {
    int code = -1;
    zelvo::testing::Captured c =
        zelvo::testing::capture_output([&] { code = detail::cmd_classify_and_build_vex_jobs(o, {root_, agents_}); });
    out = std::move(c.out);
    err = std::move(c.err);
    return code;
  }

  TempDir dir_{"classify"};
  std::string root_ = dir_ / "repo";
  std::string jobs_ = dir_ / "jobs";
  std::string agents_ = dir_ / "agents";
};

// The cap is checked before anything is written. Both 0 and a negative value give exit code 2 and
// leave neither a snapshot nor a vex_jobs directory.
TEST_F(ClassifyCommandTest, CapBelowOneIsAnInputError) {
  prepare_jobs(R"({"status": "findings", "findings": []})");
  for (const std::int64_t cap : {0, -3}) {
    std::string out, err;
    EXPECT_EQ(run(options(cap), out, err), 2);
    // The expected message uses a greater-or-equal sign and echoes the cap as given.
    EXPECT_EQ(err, "error: --max-vex-forks must be \u2265 1 (got " + std::to_string(cap) + ")\n");
    EXPECT_EQ(out, "");
  }
  EXPECT_FALSE(fs::exists(jobs_ + "/consolidated_findings_snapshot.json"));
  EXPECT_FALSE(fs::exists(jobs_ + "/vex_jobs"));
}

TEST_F(ClassifyCommandTest, MissingDiffMapIsAnInputError) {
  fs::create_directories(jobs_);
  std::string out, err;
  ParsedOptions o = options();
  // The trailing "/./" is normalised away in the path the error message reports.
  o.jobs_dir = jobs_ + "/./";
  EXPECT_EQ(run(o, out, err), 2);
  EXPECT_EQ(err, "error: missing prepare artifacts at " + jobs_ +
                     "/diff_by_file.json \u2014 run Phase 1 (prepare) first.\n");
  EXPECT_EQ(out, "");
  // The jobs directory stays empty, so the missing diff map is detected before any write.
  EXPECT_TRUE(fs::is_empty(jobs_));
}

TEST_F(ClassifyCommandTest, WritesTheSnapshotTheJobsAndTheManifest) {
  prepare_jobs(R"({"status": "findings", "findings": [)"
               R"({"file_path": "app.py", "line_number": 3, "severity": "high", "issue": "y is wrong",)"
               R"( "suggestion": "Use 20", "confidence": 0.9, "category": "code-quality",)"
               R"( "code_replacement": ["y = 20"], "replacement_line_count": 1},)"
               R"({"file_path": "app.py", "line_number": 30, "severity": "low", "issue": "style",)"
               R"( "suggestion": "Rename", "confidence": 0.5, "category": "code-quality"}]})");
  ::testing::internal::CaptureStdout();  // consolidation's own log lines
  // No Nova output is given, so this is the same consolidation the command runs before it writes
  // the snapshot.
  const std::vector<ConsolidatedFinding> expected =
      detail::consolidate_from_manifest(jobs_, std::nullopt, agents_).findings;
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(expected.size(), 2u);

  std::string out, err;
  ASSERT_EQ(run(options(), out, err), 0) << err;
  EXPECT_EQ(err, "");

  Value snapshot = Value::array();
  // The snapshot is the serialised findings in consolidation order, written with json_dumps_jobs.
  for (const ConsolidatedFinding& f : expected) snapshot.push_back(serialise_finding(f));
  EXPECT_EQ(read_file(jobs_ + "/consolidated_findings_snapshot.json"), base::json_dumps_jobs(snapshot));

  // Only the finding with a replacement gets a job, under its snapshot index.
  std::int64_t with_cr = expected[0].code_replacement ? 0 : 1;
  const std::string vex_dir = jobs_ + "/vex_jobs";
  Value manifest = Value::object();
  manifest["jobs"] = Value::array({Value{{"finding_index", with_cr},
                                         {"job_file", vex_dir + "/vex_job_" + std::to_string(with_cr) + ".json"},
                                         {"output_file", vex_dir + "/vex_verdict_" + std::to_string(with_cr) + ".json"}}});
  manifest["skipped_indices"] = Value::array();
  EXPECT_EQ(read_file(vex_dir + "/manifest.json"), base::json_dumps_jobs(manifest));
  const auto [system_prompt, user_prompt] =
      build_vex_prompts(read_file(root_ + "/app.py"), expected[static_cast<std::size_t>(with_cr)]);
  Value job = Value::object();
  job["system_prompt"] = system_prompt;
  job["user_prompt"] = user_prompt;
  job["finding_index"] = with_cr;
  job["output_file_path"] = vex_dir + "/vex_verdict_" + std::to_string(with_cr) + ".json";
  EXPECT_EQ(read_file(vex_dir + "/vex_job_" + std::to_string(with_cr) + ".json"), base::json_dumps_jobs(job));

  const std::vector<std::string> lines = output_lines(out);
  ASSERT_GE(lines.size(), 2u);
  // The next-to-last line sums the run: 2 findings, 1 job, 0 skipped.
  EXPECT_EQ(lines[lines.size() - 2], kPipelineInfo +
                                         "(cmd_classify_and_build_vex_jobs.cc:cmd_classify_and_build_vex_jobs:N) "
                                         "[zelvo] classify-and-build-vex-jobs  findings=2  vex_jobs=1  skipped=0");
  // The last line names the listing file, which holds the others.
  EXPECT_TRUE(lines.back().ends_with(" [zelvo] listing  every line above, whole, to read page by page as its line 1 "
                                     "says: " + jobs_ + "/listing.txt"))
      << lines.back();
}

TEST_F(ClassifyCommandTest, CapWarningAndSkippedCountReachTheOutput) {
  std::string findings;
  for (int line : {2, 3, 4}) {
    // Each item is appended after a comma, except the first, to build the findings array of the
    // reply.
    findings += std::string(findings.empty() ? "" : ", ") + R"({"file_path": "app.py", "line_number": )" +
                std::to_string(line * 10) + R"(, "severity": "high", "issue": "issue )" + std::to_string(line) +
                R"(", "suggestion": "s", "confidence": 0.9, "category": "security", "code_replacement": ["q"],)"
                R"( "replacement_line_count": 1})";
  }
  prepare_jobs(R"({"status": "findings", "findings": [)" + findings + "]}");
  std::string out, err;
  ASSERT_EQ(run(options(1), out, err), 0) << err;
  EXPECT_EQ(err, "warning: max_vex_forks=1 cap reached; 2 finding(s) will pass through without Vex verification.\n");
  EXPECT_EQ(base::json_parse(read_file(jobs_ + "/vex_jobs/manifest.json")).value["skipped_indices"],
            Value::array({1, 2}));
  EXPECT_NE(out.find("findings=3  vex_jobs=1  skipped=2\n"), std::string::npos) << out;
}

TEST_F(ClassifyCommandTest, MissingManifestGivesAnEmptySnapshot) {
  // Once the manifest is removed, no replies are read, so the empty leo reply is never parsed. The
  // run still succeeds with an empty snapshot and an empty Vex manifest.
  prepare_jobs("");
  fs::remove(jobs_ + "/manifest.json");
  std::string out, err;
  ASSERT_EQ(run(options(), out, err), 0) << err;
  EXPECT_EQ(read_file(jobs_ + "/consolidated_findings_snapshot.json"), "[]");
  EXPECT_EQ(read_file(jobs_ + "/vex_jobs/manifest.json"), "{\n  \"jobs\": [],\n  \"skipped_indices\": []\n}");
  EXPECT_NE(out.find("findings=0  vex_jobs=0  skipped=0\n"), std::string::npos) << out;
}

// A reply of one finding with a code replacement, which gets Vex job 0.
constexpr const char* kOneFixableFinding =
    R"({"status": "findings", "findings": [)"
    R"({"file_path": "app.py", "line_number": 3, "severity": "high", "issue": "y is wrong",)"
    R"( "suggestion": "Use 20", "confidence": 0.9, "category": "code-quality",)"
    R"( "code_replacement": ["y = 20"], "replacement_line_count": 1}]})";

// A verdict an earlier run's Vex fork wrote judged another finding: none
// stands beside the new jobs, whatever its index.
TEST_F(ClassifyCommandTest, NoVerdictOfAnEarlierRunStandsBesideTheNewJobs) {
  // Earlier verdicts at indices 0, 1 and 2 all go, even though index 0 gets a new job.
  // vex_job_notes.txt is not one of our names, so it stays.
  prepare_jobs(kOneFixableFinding);
  const std::string vex_dir = jobs_ + "/vex_jobs";
  for (const int i : {0, 1, 2}) {
    write_file(vex_dir + "/vex_verdict_" + std::to_string(i) + ".json", R"({"verdict": "reject_finding"})");
  }
  write_file(vex_dir + "/vex_job_notes.txt", "mine");
  std::string out, err;
  ASSERT_EQ(run(options(), out, err), 0) << err;
  EXPECT_EQ(names_in(vex_dir), (std::vector<std::string>{"manifest.json", "vex_job_0.json", "vex_job_0.txt",
                                                         "vex_job_notes.txt"}));
}

// A directory where this run must put a file fails the run before it
// removes anything; once it is gone, the next run goes through.
TEST_F(ClassifyCommandTest, ADirectoryInTheWayFailsTheRunAndLeavesTheEarlierOne) {
  // A first successful run leaves the snapshot and manifest that every failed run below must
  // preserve.
  prepare_jobs(kOneFixableFinding);
  const std::string vex_dir = jobs_ + "/vex_jobs";
  std::string out, err;
  ASSERT_EQ(run(options(), out, err), 0) << err;
  const std::string snapshot = read_file(jobs_ + "/consolidated_findings_snapshot.json");
  const std::string manifest = read_file(vex_dir + "/manifest.json");
  // Two obstacles are tried in turn: a directory where verdict 0 goes, and a directory where the
  // snapshot goes.
  for (const std::string& in_the_way : {vex_dir + "/vex_verdict_0.json", jobs_ + "/consolidated_findings_snapshot.json"}) {
    SCOPED_TRACE(in_the_way);
    const bool snapshot_in_the_way = in_the_way.ends_with("snapshot.json");
    // The existing snapshot file is removed first so that a directory can take its name.
    if (snapshot_in_the_way) fs::remove(in_the_way);
    fs::create_directory(in_the_way);
    // The obstacle raises IsADirectoryError out of the command instead of producing an exit code.
    EXPECT_THROW(run(options(), out, err), base::IsADirectoryError);
    // The earlier manifest and job survive both obstacles, so even the snapshot check runs before
    // vex_jobs is cleared.
    EXPECT_EQ(read_file(vex_dir + "/manifest.json"), manifest);
    EXPECT_TRUE(fs::exists(vex_dir + "/vex_job_0.json"));
    // When the snapshot itself was the obstacle, its earlier content is already gone, so the
    // comparison applies only to the other case.
    if (!snapshot_in_the_way) {
      EXPECT_EQ(read_file(jobs_ + "/consolidated_findings_snapshot.json"), snapshot);
    }
    fs::remove(in_the_way);
    // With the obstacle removed, the rerun reproduces the same manifest.
    ASSERT_EQ(run(options(), out, err), 0) << err;
    EXPECT_EQ(read_file(vex_dir + "/manifest.json"), manifest);
  }
}

}  // namespace
}  // namespace zelvo::skill
