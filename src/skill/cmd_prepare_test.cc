// prepare: the safe git diff, and the command run in-process on real repositories (every file it writes, its
// exit codes and its failures).
#include "skill/cmd_prepare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/testing.h"
#include "base/value.h"
#include "core/agent_loader.h"
#include "core/availability.h"
#include "core/diff_parser.h"
#include "skill/desk_review.h"
#include "skill/diff_sections.h"
#include "skill/prepare_testing.h"
#include "skill/review_text.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::read_file;
using zelvo::testing::run_git;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// The stub's one method must throw base::RuntimeError with exactly this message, em dash included;
// if complete ever returns, the FAIL line records it.
TEST(StubClient, FailsWhenCalled) {
  detail::StubClient client;
  try {
    client.complete({});
    FAIL() << "the stub client returned";
  } catch (const base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "stub \u2014 must not be called in prepare mode");
  }
}

// --- git diff -------------------------------------------------------------------------

TEST(GitDiffArgv, PutsTheBaseAfterTheEndOfOptions) {
  // Each -c setting sits before the "diff" subcommand, as git needs, and the option-shaped base
  // sits between "--end-of-options" and "--", so git can only take it as a revision.
  EXPECT_EQ(git_diff_argv("--output=x"),
            (std::vector<std::string>{"git", "-c", "core.quotePath=false", "-c", "core.fsmonitor=false", "diff",
                                      "--no-color", "--no-ext-diff",
                                      "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/", "--end-of-options",
                                      "--output=x", "--", "."}));
}

// The repository's own configuration tries every trick that would change
// the diff's shape or run a program; the diff comes out plain anyway, and a
// base that looks like an option writes no file.
TEST(GitDiff, KeepsItsShapeWhateverTheConfigurationSays) {
  TempDir dir("gitcfg");
  const std::string repo = dir / "repo";
  fs::create_directories(repo);
  const std::string marker = dir / "program-ran";
  const std::string script = dir / "tool.sh";
  // The script only touches the marker file, so the marker existing afterwards would show that git
  // ran a configured program (external diff, textconv or fsmonitor) despite the argument vector.
  write_file(script, "#!/bin/sh\ntouch '" + marker + "'\n");
  // owner_all makes the script executable, so any attempt to run it would succeed and leave the
  // marker rather than fail unseen.
  fs::permissions(script, fs::perms::owner_all);

  run_git(repo, {"init", "-q", "-b", "main"});
  // A non-ASCII file name, which core.quotePath=true would print quoted with octal escapes if the
  // argument vector did not override it.
  write_file(repo + "/\xc3\xa9.txt", "a\n");
  // The attribute routes every .txt file through the "conv" driver, whose textconv is set to the
  // script below; only --no-textconv keeps it from running.
  write_file(repo + "/.gitattributes", "*.txt diff=conv\n");
  run_git(repo, {"add", "-A"});
  run_git(repo, {"commit", "-q", "-m", "base"});
  // Changed after the commit, so the working tree differs from main by one line of one file.
  write_file(repo + "/\xc3\xa9.txt", "b\n");
  // Each key attacks one part of the output: path quoting, the a/ and b/ prefixes, colour, or
  // running the script as external diff, textconv or fsmonitor.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.quotePath", "true"},
           {"diff.noprefix", "true"},
           {"diff.mnemonicPrefix", "true"},
           {"color.ui", "always"},
           {"color.diff", "always"},
           {"diff.external", script},
           {"diff.conv.textconv", script},
           {"core.fsmonitor", script},
       }) {
    run_git(repo, {"config", key, value});
  }

  base::ProcessOptions options;
  options.cwd = repo;
  // Run with the repository as the working directory, as prepare runs it in the repository root.
  const base::ProcessResult r = base::run_process(git_diff_argv("main"), options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first line must carry the plain a/ and b/ prefixes and the raw name, not a quoted or
  // prefix-less form.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "diff --git a/\xc3\xa9.txt b/\xc3\xa9.txt");
  EXPECT_NE(r.out.find("\n--- a/\xc3\xa9.txt\n+++ b/\xc3\xa9.txt\n@@ -1 +1 @@\n-a\n+b\n"), std::string::npos) << r.out;
  // No ESC byte means no colour escape sequences, even with color.ui and color.diff set to always.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));

  const std::string target = dir / "written";
  // Read as an option, "--output=<target>" would make git write the diff into target; read as a
  // revision it is a bad one, so git fails and the file never appears.
  const base::ProcessResult hostile = base::run_process(git_diff_argv("--output=" + target), options);
  EXPECT_NE(hostile.exit_code, 0);
  EXPECT_FALSE(fs::exists(target));
}

// --- the command ----------------------------------------------------------------------

// The diff map that git's own output for the repository should give: the
// output with LF line ends, cut before every "diff --git" line.
std::vector<std::string> git_sections(const std::string& repo, const std::string& base = "main") {
  // Only quotePath is overridden here; normalize_line_ends turns the output's line ends into LF
  // before it is cut.
  const std::string raw = normalize_line_ends(run_git(repo, {"-c", "core.quotePath=false", "diff", base}));
  std::vector<std::string> sections;
  std::size_t start = 0;
  while (start < raw.size()) {
    // The search includes the preceding newline so the cut falls at a line start; next + 1 leaves
    // that newline in the earlier section, e.g. "diff --git a/x ...\n+b\ndiff --git a/y ..." gives
    // two sections, the first ending in "+b\n". Empty output gives no sections.
    std::size_t next = raw.find("\ndiff --git ", start);
    next = next == std::string::npos ? raw.size() : next + 1;
    sections.push_back(raw.substr(start, next - start));
    start = next;
  }
  return sections;
}

// The changes the core library's filter keeps from git's own diff, with an empty second argument,
// so the expected job text is built apart from prepare's code.
std::vector<zelvo_core::core::diff_parser::FileChange> kept_changes(const std::string& repo) {
  namespace dp = zelvo_core::core::diff_parser;
  const std::string raw = normalize_line_ends(run_git(repo, {"-c", "core.quotePath=false", "diff", "main"}));
  return dp::filter_changes(dp::parse_diff(raw), {}).kept;
}

// The exact text expected between REVIEW_INSTRUCTIONS and the tool scope constraint in every job's
// user prompt; a change to the prompt prepare builds must be repeated here.
const char* const kUserPromptRules =
    "\n\nIMPORTANT: Your ONLY task is to review the diff above and output the three-state JSON envelope (findings | "
    "clean | error) per the contract above. Do NOT emit a bare findings array \u2014 that is the legacy shape and will "
    "be rejected as invalid_response_schema. Do NOT use the Agent tool. Do NOT spawn other agents. Do NOT make any "
    "HTTP request to api.anthropic.com or to any other external API. Produce your output using only the diff text "
    "provided above, then write your JSON envelope to the output file using the Write tool.\n\n";

// The exit code and the captured standard output and error of one in-process run.
struct PrepareRun {
  int code = -1;
  std::string out;
  std::string err;
};

class PrepareTest : public ::testing::Test {
 protected:
  // Each test starts with empty repo, agents and tmp directories, and write_agents fills the
  // agents directory with definitions.
  void SetUp() override {
    fs::create_directories(repo_);
    fs::create_directories(agents_);
    fs::create_directories(tmp_);
    testing::write_agents(agents_);
  }

  // Fills in cmd, base "main" and platform "github" unless the caller set them, and always runs
  // against the fixture's repository and agents directory; exceptions from cmd_prepare are not
  // caught, which FailuresPropagate relies on.
  PrepareRun prepare(ParsedOptions args) {
    args.cmd = "prepare";
    if (!args.base) args.base = "main";
    if (!args.platform) args.platform = "github";
    PrepareRun run;
    auto [out, err] = zelvo::testing::capture_output([&] { run.code = detail::cmd_prepare(args, {repo_, agents_}); });
    run.out = std::move(out);
    run.err = std::move(err);
    return run;
  }

  PrepareRun prepare_into(const std::string& jobs_dir) {
    ParsedOptions args;
    args.jobs_dir = jobs_dir;
    return prepare(args);
  }

  // TMPDIR points at tmp_, so a temporary diff file left behind by prepare shows up in this list.
  std::vector<std::string> temp_diff_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().string());
    return out;
  }

  // repo_, agents_ and tmp_ are built from root_, so root_ must stay declared first: members are
  // initialised in declaration order.
  TempDir root_{"prepare"};
  std::string repo_ = root_ / "repo";
  std::string agents_ = root_ / "agents";
  std::string tmp_ = root_ / "tmp";
  // The working directory is root_, so relative jobs paths such as "jobs" land inside it and the
  // tests read them back by the same relative path.
  zelvo::testing::ScopedCwd cwd_{root_.path()};
  zelvo::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
};

TEST_F(PrepareTest, WritesTheJobsDirectory) {
  testing::make_review_repo(repo_);
  const PrepareRun run = prepare_into("jobs");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");

  // The diff map: every section of the diff under its whole path, LF only,
  // non-ASCII escaped.
  const std::vector<std::string> keys = testing::review_repo_keys();
  const std::vector<std::string> sections = git_sections(repo_);
  // One section per expected key, paired in the same order below.
  ASSERT_EQ(sections.size(), keys.size());
  Value diff_map = Value::object();
  for (std::size_t i = 0; i < keys.size(); ++i) diff_map[keys[i]] = sections[i];
  const std::string diff_json = read_file("jobs/diff_by_file.json");
  // The whole file is compared byte for byte with the jobs JSON dump of the expected map.
  EXPECT_EQ(diff_json, base::json_dumps_jobs(diff_map));
  EXPECT_EQ(diff_json.find("\\r"), std::string::npos);
  EXPECT_NE(diff_json.find("\n  \"dir/\\u00e9t\\u00e9.txt\": \"diff --git a/dir/\\u00e9t\\u00e9.txt b/dir/"
                           "\\u00e9t\\u00e9.txt\\nindex "),
            std::string::npos);

  // The manifest: the binary file is excluded, nova gets no job.
  EXPECT_EQ(read_file("jobs/manifest.json"),
            "{\n  \"base\": \"main\",\n  \"platform\": \"github\",\n  \"files_reviewed\": 7,\n  \"agents\": [\n"
            "    {\n      \"agent\": \"kai\",\n      \"job_file\": \"jobs/kai.json\",\n"
            "      \"output_file\": \"jobs/kai_output.json\"\n    },\n"
            "    {\n      \"agent\": \"leo\",\n      \"job_file\": \"jobs/leo.json\",\n"
            "      \"output_file\": \"jobs/leo_output.json\"\n    },\n"
            "    {\n      \"agent\": \"zara\",\n      \"job_file\": \"jobs/zara.json\",\n"
            "      \"output_file\": \"jobs/zara_output.json\"\n    }\n  ]\n}");

  // The job files: the same diff text and user prompt in each.
  std::vector<std::string> sorted_keys = keys;
  // Sorted because the tool scope constraint lists the paths in byte order.
  std::sort(sorted_keys.begin(), sorted_keys.end());
  const std::string user_prompt =
      "Carefully review the code diff for bugs, security issues, performance problems, and code quality concerns. " +
      std::string(zelvo_core::core::agent_loader::detail::REVIEW_INSTRUCTIONS) + kUserPromptRules +
      build_tool_scope_constraint(sorted_keys);
  // Byte order puts "a b/c d.txt" before "added.txt", since a space sorts before "d".
  EXPECT_NE(user_prompt.find("\n  - a b/c d.txt\n  - added.txt\n"), std::string::npos);
  // Built from the kept changes only, so the binary file excluded by the core filter has no part
  // in the diff text.
  const std::string diff_text = zelvo_core::core::agent_loader::build_diff_text(kept_changes(repo_));
  // Only these three agents get jobs; nova is checked for absence below.
  for (const std::string name : {"kai", "leo", "zara"}) {
    SCOPED_TRACE(name);
    Value job = Value::object();
    job["agent_name"] = name;
    job["system_prompt"] = testing::agent_system_prompt(name);
    job["diff_text"] = diff_text;
    job["user_prompt"] = user_prompt;
    EXPECT_EQ(read_file("jobs/" + name + ".json"), base::json_dumps_jobs(job));
  }
  EXPECT_FALSE(fs::exists("jobs/nova.json"));
  EXPECT_FALSE(fs::exists("jobs/drift_intent.json"));
  // Made as any new file is: every one may read it, unless the umask says not.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const std::string file : {"kai.json", "zara.json", "diff_by_file.json", "manifest.json"}) {
    struct stat made {};
    ASSERT_EQ(::stat(("jobs/" + file).c_str(), &made), 0);
    // With a umask of 022, for instance, each file is expected at 0644.
    EXPECT_EQ(made.st_mode & 0777, 0666u & ~mask) << file;
  }
  EXPECT_FALSE(fs::exists("jobs/drift_job.json"));

  // The temporary diff file went with the run.
  EXPECT_TRUE(temp_diff_files().empty());
}

// A CR right before a CR LF leaves a CR LF in the text once CR LF is LF:
// the changes then come from the parse of the whole kept file, and the
// job files are the same as ever.
TEST_F(PrepareTest, TextThatOnlyTheWholeParseReadsGivesTheSameJobs) {
  using zelvo::testing::run_git;
  using zelvo::testing::write_file;
  run_git(repo_, {"init", "-q", "-b", "main"});
  write_file(repo_ + "/x.txt", "a\n");
  run_git(repo_, {"add", "-A"});
  run_git(repo_, {"commit", "-q", "-m", "base"});
  // y.txt is added after x.txt; finding it in the diff text shows that parsing went on past
  // x.txt's odd line ends.
  write_file(repo_ + "/x.txt", "a\r\r\nb\n");
  write_file(repo_ + "/y.txt", "new\n");
  // Staging both files still puts them in "git diff main", which compares the working tree with
  // main.
  run_git(repo_, {"add", "-A"});

  const PrepareRun run = prepare_into("jobs");
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string diff_text = zelvo_core::core::agent_loader::build_diff_text(kept_changes(repo_));
  EXPECT_NE(diff_text.find("File: y.txt (added)"), std::string::npos);
  EXPECT_EQ(base::json_loads(read_file("jobs/kai.json"))["diff_text"], diff_text);
}

TEST_F(PrepareTest, WritesPathTextsOfTheNormalisedJobsDirectory) {
  testing::make_review_repo(repo_);
  // Each spelling normalises to "x", and the manifest's job and output paths use that form, not
  // the text given.
  for (const std::string jobs : {"x/", "./x", "x//", "./x/./"}) {
    SCOPED_TRACE(jobs);
    ASSERT_EQ(prepare_into(jobs).code, 0);
    const Value manifest = base::json_loads(read_file("x/manifest.json"));
    EXPECT_EQ(manifest["agents"][0]["job_file"], "x/kai.json");
    EXPECT_EQ(manifest["agents"][2]["output_file"], "x/zara_output.json");
  }
  // An absolute path keeps its prefix in the manifest with the double slash and trailing slash
  // removed; agent 1 is leo in manifest order.
  ASSERT_EQ(prepare_into(root_ / "abs//y/").code, 0);
  EXPECT_EQ(base::json_loads(read_file("abs/y/manifest.json"))["agents"][1]["job_file"],
            root_.path() + "/abs/y/leo.json");
}

// Prepare does not clear the jobs directory: an existing reply and a job of an agent it no longer
// writes both survive.
TEST_F(PrepareTest, RerunKeepsFilesItDoesNotRewrite) {
  testing::make_review_repo(repo_);
  fs::create_directories("jobs");
  write_file("jobs/leo_output.json", "{\"status\": \"clean\"}");
  write_file("jobs/maya.json", "stale");
  ASSERT_EQ(prepare_into("jobs").code, 0);
  EXPECT_EQ(read_file("jobs/leo_output.json"), "{\"status\": \"clean\"}");
  EXPECT_EQ(read_file("jobs/maya.json"), "stale");
}

TEST_F(PrepareTest, NoChangesEndsWithoutWritingAnything) {
  run_git(repo_, {"init", "-q", "-b", "main"});
  write_file(repo_ + "/a.txt", "a\n");
  run_git(repo_, {"add", "-A"});
  run_git(repo_, {"commit", "-q", "-m", "base"});
  // An untracked file is not in "git diff main", so the tree shows no changes.
  write_file(repo_ + "/untracked.txt", "not in the diff\n");

  // The nested jobs directory is created, then left empty when there is nothing to diff.
  const PrepareRun run = prepare_into("jobs/deep");
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("[zelvo] prepare  no changes relative to main\n"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_directory("jobs/deep"));
  EXPECT_TRUE(fs::is_empty("jobs/deep"));
  EXPECT_TRUE(temp_diff_files().empty());
}

TEST_F(PrepareTest, FailedDiffIsReportedNotTakenForNoChanges) {
  testing::make_review_repo(repo_);
  const std::string target = root_ / "written-by-git";
  // Each case pairs a base with the single stderr line expected; the option-shaped base is
  // reported as a bad revision, so git never read it as an option.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nope", "error: git diff against 'nope' failed: bad revision 'nope'\n"},
      {"--output=" + target, "error: git diff against '--output=" + target + "' failed: bad revision '--output=" +
                                 target + "'\n"},
  };
  for (const auto& [base, err] : cases) {
    SCOPED_TRACE(base);
    ParsedOptions args;
    args.base = base;
    args.jobs_dir = "jobs";
    const PrepareRun run = prepare(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.out.find("no changes"), std::string::npos);
    // The jobs directory exists but holds nothing when git fails.
    EXPECT_TRUE(fs::is_empty("jobs"));
  }
  EXPECT_FALSE(fs::exists(target));

  // Outside any repository.
  const std::string plain = root_ / "plain";
  fs::create_directories(plain);
  ParsedOptions args;
  args.jobs_dir = "jobs";
  // cmd is set by hand because the prepare helper would pass repo_ instead of the plain directory.
  args.cmd = "prepare";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Standard output is captured only to keep it off the console; only the error line is checked.
  const int code = detail::cmd_prepare(args, {plain, agents_});
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err,
            "error: not a git repository: run it inside the repository to review\n");
}

TEST_F(PrepareTest, FilePatternsLimitTheReviewNotTheDiffMap) {
  testing::make_review_repo(repo_);
  ParsedOptions args;
  args.jobs_dir = "jobs";
  // Patterns decide which files are reviewed, while the diff map keeps every section, as checked
  // below.
  args.files = std::vector<std::string>{"dir/*", "*.bin", "a b/*"};
  const PrepareRun run = prepare(args);
  ASSERT_EQ(run.code, 0);
  // img.bin matches but the core library's filter has already excluded it.
  EXPECT_NE(run.out.find("[zelvo] prepare  2 file(s) matched filters  (6 skipped)\n"), std::string::npos) << run.out;
  const Value manifest = base::json_loads(read_file("jobs/manifest.json"));
  EXPECT_EQ(manifest["files_reviewed"], 2);
  const Value diff_map = base::json_loads(read_file("jobs/diff_by_file.json"));
  EXPECT_EQ(diff_map.size(), testing::review_repo_keys().size());
  const Value job = base::json_loads(read_file("jobs/leo.json"));
  const std::string diff_text = job["diff_text"];
  // The diff text starts with the first matched file, "a b/c d.txt", and the accented file follows
  // after a blank line.
  EXPECT_EQ(diff_text.rfind("File: a b/c d.txt (modified)", 0), 0u) << diff_text;
  EXPECT_NE(diff_text.find("\n\nFile: " + testing::kAccentedPath + " (modified)\n"), std::string::npos);
  EXPECT_EQ(diff_text.find("keep.txt"), std::string::npos);
  // keep.txt is missing from the diff text yet listed in the prompt's tool scope, so the scope is
  // built from all the diff's paths, not the matched ones.
  EXPECT_NE(job["user_prompt"].get<std::string>().find("\n  - keep.txt\n"), std::string::npos);
}

TEST_F(PrepareTest, PatternsThatMatchNothingLeaveNothingToReview) {
  testing::make_review_repo(repo_);
  ParsedOptions args;
  args.jobs_dir = "jobs";
  // "keep" has no wildcard and matches nothing in this repository, so the matched count is 0.
  args.files = std::vector<std::string>{"*.md", "keep"};
  const PrepareRun run = prepare(args);
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("[zelvo] prepare  0 file(s) matched filters  (8 skipped)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[zelvo] prepare  nothing to review\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty("jobs"));
  EXPECT_TRUE(temp_diff_files().empty());
}

TEST_F(PrepareTest, WithoutReviewerAgentsWritesEverythingButJobs) {
  testing::make_review_repo(repo_);
  // Removing the three reviewer definitions leaves prepare with no job to write, yet it still
  // succeeds.
  for (const std::string name : {"kai", "leo", "zara"}) fs::remove(agents_ + "/" + name + ".md");
  const PrepareRun run = prepare_into("jobs");
  ASSERT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("[zelvo] prepare  done  jobs_dir=jobs  agents=0  files=7\n"), std::string::npos);
  EXPECT_EQ(base::json_loads(read_file("jobs/manifest.json"))["agents"], Value::array());
  EXPECT_TRUE(fs::exists("jobs/diff_by_file.json"));
  EXPECT_FALSE(fs::exists("jobs/nova.json"));
}

TEST_F(PrepareTest, FailuresPropagate) {
  testing::make_review_repo(repo_);
  {
    // With the core library unavailable, prepare throws ModuleLoadError and makes no jobs
    // directory at all.
    zelvo_core::ScopedUnavailable no_core;
    EXPECT_THROW(prepare_into("jobs"), base::ModuleLoadError);
    EXPECT_FALSE(fs::exists("jobs"));  // nothing happens before the core library is bound
  }
  // A jobs directory that cannot be made: the error names the directory
  // whose creation failed, in normalised form.
  write_file("a-file", "");
  fs::create_directories("ro");
  fs::permissions("ro", fs::perms::owner_read | fs::perms::owner_exec);
  // Each case is a jobs path, the expected error kind and its message; the message names the
  // directory in normalised form, so "./a-file//" is reported as 'a-file'.
  std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a-file", "FileExistsError", "[Errno 17] File exists: 'a-file'"},
      {"./a-file//", "FileExistsError", "[Errno 17] File exists: 'a-file'"},
      {"a-file/x//", "NotADirectoryError", "[Errno 20] Not a directory: 'a-file/x'"},
  };
  // Root bypasses permission bits, so the permission case is added only for other users.
  if (::geteuid() != 0) {  // root writes anywhere
    // The error names 'ro/a', the first directory that cannot be created inside the read-only one,
    // not the whole path given.
    cases.emplace_back("ro/a//b/", "PermissionError", "[Errno 13] Permission denied: 'ro/a'");
  }
  for (const auto& [jobs, kind, message] : cases) {
    SCOPED_TRACE(jobs);
    try {
      prepare_into(jobs);
      ADD_FAILURE() << "no error";
    } catch (const base::OSError& e) {
      EXPECT_STREQ(e.kind(), kind.c_str());
      EXPECT_EQ(e.what(), message);
    }
  }
  // Write permission is given back so the temporary tree can be removed afterwards.
  fs::permissions("ro", fs::perms::owner_all);

  // A path that is no text cannot stand in the jobs' JSON files as itself.
  try {
    // Bytes that are not valid UTF-8 raise ValueError, which shows them as \x escapes, and no
    // directory with that name is made.
    prepare_into("jobs\xff\xc0\x8a");
    ADD_FAILURE() << "no error";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(e.what(), std::string("the jobs directory's path is not UTF-8 text: 'jobs\\xff\\xc0\\x8a'"));
  }
  EXPECT_FALSE(fs::exists("jobs\xff\xc0\x8a"));

  // A directory where a job file goes: that file's error, after git.
  fs::create_directories("taken/leo.json");
  try {
    prepare_into("taken");
    ADD_FAILURE() << "no error";
  } catch (const base::OSError& e) {
    EXPECT_STREQ(e.kind(), "IsADirectoryError");
    EXPECT_EQ(e.what(), std::string("[Errno 21] Is a directory: 'taken/leo.json'"));
  }

  // Without the agents directory, prepare throws FileNotFoundError before it writes the manifest.
  fs::remove_all(agents_);
  EXPECT_THROW(prepare_into("jobs"), base::FileNotFoundError);
  EXPECT_FALSE(fs::exists("jobs/manifest.json"));  // failed before the manifest
}

}  // namespace
}  // namespace zelvo::skill
