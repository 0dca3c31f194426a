// The desk_review command line and entry: parser errors and position checks
// (exit code and message), help texts, the options reaching the handlers,
// the load-once values, and the log hooks.
//
// Expected usage, error and help texts are Python 3.11 argparse's output for
// the same parser definitions, at 80 columns.
#include "skill/desk_review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "base/testing.h"
#include "core/availability.h"
#include "logging/channel_setup.h"
#include "logging/diag.h"
#include "logging/log.h"
#include "skill/desk_review_testing.h"

namespace zelvo::skill {
namespace {

namespace fs = std::filesystem;

using testing::kClassifyUsage;
using testing::kConsolidateUsage;
using testing::kPositionUsage;
using testing::kPrepareUsage;
using testing::kTopUsage;
using testing::top_error;

// Kept apart from 0 and 2, the exit codes of help and of a usage error, so a case's expected code
// alone tells whether a handler should have run.
constexpr int kHandled = 42;  // what the recording handlers return

// Handlers that remember what they received.
struct Recorder {
  // Name of the last handler called, in the subcommand's own spelling. It stays empty until a
  // handler runs, so an empty value means main stopped before dispatch.
  std::string called;
  // The options of the last call, overwritten by each one. A test that reuses one Recorder across
  // several run_main calls only ever checks the latest.
  ParsedOptions args;

  // Each returned handler captures `this`, so the Recorder must still exist whenever one of them
  // is called. The six names follow the field order of detail::Handlers.
  detail::Handlers handlers() {
    // `name` is taken by value and copied into the inner lambda, so each handler keeps its own
    // name after `make` returns.
    auto make = [this](std::string name) {
      return [this, name](const ParsedOptions& a) {
        called = name;
        args = a;
        return kHandled;
      };
    };
    return detail::Handlers{make("position"), make("prepare"), make("consolidate"),
                            make("classify-and-build-vex-jobs"), make("apply-verdicts-and-finalize"), make("run")};
  }
};

// Exit code plus everything written to standard output and standard error during one main call.
struct CliOutcome {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs main at 80 columns with standard output and error captured; an exit
// request gives its code.
CliOutcome run_main(const std::vector<std::string>& argv, const detail::Handlers& handlers) {
  // The expected usage and help texts are wrapped at 80 columns, so the width is pinned here and
  // put back when run_main returns.
  zelvo::testing::ScopedEnv columns("COLUMNS", "80");
  CliOutcome o;
  auto [out, err] = zelvo::testing::capture_output([&] {
    // Only base::ExitRequest is turned into a code; any other exception, such as one thrown by a
    // handler, leaves run_main.
    try {
      o.code = detail::main(argv, handlers);
    } catch (const base::ExitRequest& r) {
      // The request's code is a variant; these tests expect its int alternative, and std::get
      // throws std::bad_variant_access if it holds anything else.
      o.code = std::get<int>(r.code);
    }
  });
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// Each case checks the exit code and standard error, and that standard output stays empty.
// Failures of parsing and of the position checks end with code 2 before any handler runs.
TEST(DeskReviewMain, ParserErrorsAndPositionChecks) {
  // The choices are listed in the order the subcommands are defined, which is the order the error
  // message prints them.
  const std::string kChoices =
      "(choose from 'position', 'prepare', 'consolidate', 'classify-and-build-vex-jobs', "
      "'apply-verdicts-and-finalize', 'run')";
  const std::string kPlatformChoice =
      "argument --platform: invalid choice: 'x' (choose from 'github', 'gitlab', 'bitbucket')";
  struct Case {
    std::vector<std::string> argv;
    int code;
    // Expected standard error; when the handler runs, nothing is printed.
    std::string err;  // "" when the handler runs
  };
  const std::vector<Case> cases = {
      // Whole command.
      {{}, 2, top_error("the following arguments are required: cmd")},
      {{"bogus"}, 2, top_error("argument cmd: invalid choice: 'bogus' " + kChoices)},
      {{"--", "prepare"}, 2, top_error("argument cmd: invalid choice: '--' " + kChoices)},
      {{"prepare", "--jobs-dir", "j", "surplus"}, 2, top_error("unrecognized arguments: surplus")},
      {{"--foo", "prepare", "--jobs-dir", "j", "--bar"}, 2, top_error("unrecognized arguments: --foo --bar")},
      // Subcommand parsers.
      {{"prepare"}, 2,
       std::string(kPrepareUsage) + "desk_review prepare: error: the following arguments are required: --jobs-dir\n"},
      {{"prepare", "--jobs-dir"}, 2,
       std::string(kPrepareUsage) + "desk_review prepare: error: argument --jobs-dir: expected one argument\n"},
      {{"prepare", "--jobs-dir", "j", "--files"}, 2,
       std::string(kPrepareUsage) + "desk_review prepare: error: argument --files: expected at least one argument\n"},
      {{"prepare", "--=x"}, 2,
       std::string(kPrepareUsage) +
           "desk_review prepare: error: ambiguous option: --=x could match --help, --base, --platform, --files, "
           "--jobs-dir, --intent-file\n"},
      {{"consolidate", "--jobs-dir", "j", "--platform", "x"}, 2,
       std::string(kConsolidateUsage) + "desk_review consolidate: error: " + kPlatformChoice + "\n"},
      {{"position", "--all", "--platform", "x"}, 2,
       std::string(kPositionUsage) + "desk_review position: error: " + kPlatformChoice + "\n"},
      {{"position", "--all", "--line", "abc"}, 2,
       std::string(kPositionUsage) + "desk_review position: error: argument --line: invalid int value: 'abc'\n"},
      {{"position", "--all=1"}, 2,
       std::string(kPositionUsage) + "desk_review position: error: argument --all: ignored explicit argument '1'\n"},
      {{"classify-and-build-vex-jobs", "--jobs-dir", "j", "--max-vex-forks", "3.5"}, 2,
       std::string(kClassifyUsage) +
           "desk_review classify-and-build-vex-jobs: error: argument --max-vex-forks: invalid int value: '3.5'\n"},
      // Position checks: reported with the whole command's usage.
      {{"position"}, 2, top_error("position requires --all, a fixture path, or --diff/--file/--line")},
      {{"position", ""}, 2, top_error("position requires --all, a fixture path, or --diff/--file/--line")},
      {{"position", "--file", "f.py", "--line", "3"}, 2,
       top_error("position requires --all, a fixture path, or --diff/--file/--line")},
      {{"position", "--diff", "d.diff", "--file", "f.py"}, 2, top_error("--diff requires --file and --line")},
      {{"position", "--diff", "d.diff", "--file", "f.py", "--line", "0"}, 2,
       top_error("--diff requires --file and --line")},
      {{"position", "--diff", "d.diff", "--file", "", "--line", "3"}, 2,
       top_error("--diff requires --file and --line")},
      {{"position", "--diff", "d.diff", "--line", "3", "--all"}, 2, top_error("--diff requires --file and --line")},
      {{"position", "--all"}, kHandled, ""},
      {{"position", "fx.json"}, kHandled, ""},
      {{"position", "--diff", "", "--all"}, kHandled, ""},
      {{"position", "--diff", "d.diff", "--file", "f.py", "--line", "-3"}, kHandled, ""},
      {{"position", "--diff", "d.diff", "--file", "f.py", "--line", "3", "--all"}, kHandled, ""},
      {{"classify-and-build-vex-jobs", "--jobs-dir", "j", "--max-vex-forks", "0"}, kHandled, ""},
      {{"run", "--model", "anything"}, kHandled, ""},
  };
  // A fresh Recorder per case, so `called` shows only whether this case reached its handler.
  for (const auto& c : cases) {
    std::string label;
    // Builds a label such as "[position][--all]". An empty argument shows as "[]", which tells
    // {"position", ""} apart from {"position"}.
    for (const auto& a : c.argv) label += "[" + a + "]";
    Recorder rec;
    const CliOutcome o = run_main(c.argv, rec.handlers());
    EXPECT_EQ(o.code, c.code) << label;
    EXPECT_EQ(o.err, c.err) << label;
    EXPECT_EQ(o.out, "") << label;
    // A handler runs exactly when the expected code is kHandled. For example, {"position",
    // "--all"} gives 42 with `called` set to "position", while {"position"} gives 2 with `called`
    // still empty.
    EXPECT_EQ(rec.called.empty(), c.code != kHandled) << label;
  }
}

// Checks the typed ParsedOptions fields each subcommand fills, including defaults for options that
// were not given and std::nullopt for optional ones left out.
TEST(DeskReviewMain, OptionsReachTheHandlerTypedAndDefaulted) {
  Recorder rec;
  auto h = rec.handlers();

  // With only the required option, prepare's base and platform take their defaults and files and
  // intent_file stay unset.
  run_main({"prepare", "--jobs-dir", "j"}, h);
  EXPECT_EQ(rec.called, "prepare");
  EXPECT_EQ(rec.args.cmd, "prepare");
  EXPECT_EQ(rec.args.base, "main");
  EXPECT_EQ(rec.args.platform, "github");
  EXPECT_EQ(rec.args.files, std::nullopt);
  EXPECT_EQ(rec.args.jobs_dir, "j");
  EXPECT_EQ(rec.args.intent_file, std::nullopt);

  // "=" values, unique prefixes, repeated options (the last wins), lists.
  run_main({"prepare", "--jobs=a", "--plat", "gitlab", "--files", "x", "--files", "y", "z", "--jobs-dir", "b",
            "--intent-file", "intent.md", "--base", "dev"},
           h);
  // "--jobs=a" sets jobs_dir through a unique prefix, and the later "--jobs-dir b" replaces it.
  EXPECT_EQ(rec.args.jobs_dir, "b");
  EXPECT_EQ(rec.args.platform, "gitlab");
  // The second --files replaces the first list rather than extending it: {"x"} and then {"y", "z"}
  // leave {"y", "z"}.
  EXPECT_EQ(rec.args.files, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(rec.args.intent_file, "intent.md");
  EXPECT_EQ(rec.args.base, "dev");

  run_main({"position", "--all"}, h);
  EXPECT_EQ(rec.called, "position");
  EXPECT_TRUE(rec.args.all);
  // position's --platform has no default, unlike prepare's "github", so it stays unset when
  // omitted.
  EXPECT_EQ(rec.args.platform, std::nullopt);
  EXPECT_EQ(rec.args.line, std::nullopt);
  EXPECT_EQ(rec.args.fixture, std::nullopt);

  // The "=" form carries a negative number as the option's value; the position check accepts -12
  // because it only rejects a line of 0.
  run_main({"position", "--diff", "d", "--file", "f", "--line=-12"}, h);
  EXPECT_EQ(rec.args.diff, "d");
  EXPECT_EQ(rec.args.file, "f");
  EXPECT_EQ(rec.args.line, -12);

  // After "--" everything is a value.
  run_main({"position", "--", "--all"}, h);
  // "--all" after "--" is taken as the fixture path, so the flag stays false.
  EXPECT_FALSE(rec.args.all);
  EXPECT_EQ(rec.args.fixture, "--all");

  run_main({"consolidate", "--jobs-dir", "j"}, h);
  EXPECT_EQ(rec.called, "consolidate");
  EXPECT_EQ(rec.args.platform, "github");
  EXPECT_EQ(rec.args.nova_output, std::nullopt);

  run_main({"classify-and-build-vex-jobs", "--jobs-dir", "j", "--nova-output", "n.json"}, h);
  EXPECT_EQ(rec.called, "classify-and-build-vex-jobs");
  // Without --max-vex-forks the field holds DEFAULT_MAX_VEX_FORKS, 20.
  EXPECT_EQ(rec.args.max_vex_forks, DEFAULT_MAX_VEX_FORKS);
  EXPECT_EQ(rec.args.nova_output, "n.json");

  run_main({"apply-verdicts-and-finalize", "--jobs-dir", "j", "--platform", "bitbucket"}, h);
  EXPECT_EQ(rec.called, "apply-verdicts-and-finalize");
  EXPECT_EQ(rec.args.platform, "bitbucket");

  run_main({"run"}, h);
  EXPECT_EQ(rec.called, "run");
  EXPECT_EQ(rec.args.base, "main");
  EXPECT_EQ(rec.args.platform, "github");
  EXPECT_EQ(rec.args.model, "haiku");
  EXPECT_EQ(rec.args.files, std::nullopt);
}

// A handler's return value becomes main's exit code unchanged, and an exception it throws passes
// through main and run_main.
TEST(DeskReviewMain, HandlerResultAndErrorsPassThrough) {
  detail::Handlers h = Recorder().handlers();
  h.consolidate = [](const ParsedOptions&) { return 7; };
  h.prepare = [](const ParsedOptions&) -> int { throw base::KeyError("jobs"); };
  // The replacement consolidate returns 7, and run_main reports exactly that.
  EXPECT_EQ(run_main({"consolidate", "--jobs-dir", "j"}, h).code, 7);
  // base::KeyError is not an exit request, so run_main's catch lets it through.
  EXPECT_THROW(run_main({"prepare", "--jobs-dir", "j"}, h), base::KeyError);
}

// main builds a new parser on every call, so a failed parse leaves nothing behind, and the
// repository root stays what it was before the working directory changed.
TEST(DeskReviewMain, TwoCallsRebuildTheParserAndKeepTheRepoRoot) {
  // Read before the directory changes; once computed, the value is kept for the rest of the
  // process.
  const std::string root = repo_root();
  zelvo::testing::TempDir elsewhere("cwd");
  // The working directory is moved outside the repository; repo_root() must still return the
  // stored value.
  zelvo::testing::ScopedCwd cwd(elsewhere.path());
  Recorder rec;
  // The first call stores --all before failing on --line; the second call
  // must not see it.
  EXPECT_EQ(run_main({"position", "--all", "--line", "x"}, rec.handlers()).code, 2);
  // If the first call's --all had been kept, the position check would pass here and the handler
  // would run.
  const CliOutcome second = run_main({"position"}, rec.handlers());
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.err, top_error("position requires --all, a fixture path, or --diff/--file/--line"));
  // Neither call reached a handler.
  EXPECT_EQ(rec.called, "");
  EXPECT_EQ(repo_root(), root);
  // fixtures_dir is derived from the same stored root, so it also ignores the new working
  // directory.
  EXPECT_EQ(fixtures_dir(), root + "/packaging/zelvo-ci/tests/fixtures/positioning");
}

// Help goes to standard output with exit code 0, and standard error stays empty, both for the
// whole command and for each subcommand.
TEST(DeskReviewHelp, WholeCommandAndSubcommands) {
  const CliOutcome top = run_main({"-h"}, Recorder().handlers());
  EXPECT_EQ(top.code, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_EQ(top.out,
            std::string(kTopUsage) +
                "\n"
                "desk_review: local review runner; calls no hosting-platform API and no AI-service library.\n"
                "\n"
                "  desk_review position --all [--platform P]\n"
                "      Replay every positioning fixture (or those of one platform).\n"
                "  desk_review position FIXTURE\n"
                "      Replay one fixture file.\n"
                "  desk_review position --diff DIFF_FILE --file FILE_PATH --line N [--platform P]\n"
                "      Resolve one line of a unified diff to an inline-comment position.\n"
                "  desk_review run [--base BRANCH] [--platform P]\n"
                "      Legacy: prepare + passthrough consolidate; no agent runs.\n"
                "\n"
                "positional arguments:\n"
                "  {position,prepare,consolidate,classify-and-build-vex-jobs,apply-verdicts-and-finalize,run}\n"
                "    position            Test position calculator\n"
                "    prepare             Build agent job files for in-session Task execution\n"
                "                        (no AI calls)\n"
                "    consolidate         Parse agent Task outputs, group, synthesise, and\n"
                "                        display findings\n"
                "    classify-and-build-vex-jobs\n"
                "                        Phase 3a: classify agent outputs + consolidate + emit\n"
                "                        Vex job files (no AI calls; orchestrator runs Vex in\n"
                "                        Phase 3b)\n"
                "    apply-verdicts-and-finalize\n"
                "                        Phase 3c: read Vex verdicts written by Phase-3b forks,\n"
                "                        apply via VexVerifyPostProcessor._apply_verdict, run\n"
                "                        OrphanLineGuard, render output\n"
                "    run                 Legacy: prepare + passthrough consolidate (no agents\n"
                "                        run)\n"
                "\n"
                "options:\n"
                "  -h, --help            show this help message and exit\n");

  struct Case {
    std::string sub;
    std::string help;
  };
  const std::vector<Case> cases = {
      {"position", std::string(kPositionUsage) +
                       "\n"
                       "positional arguments:\n"
                       "  fixture               Path to a single fixture JSON file\n"
                       "\n"
                       "options:\n"
                       "  -h, --help            show this help message and exit\n"
                       "  --all                 Run all fixtures\n"
                       "  --platform {github,gitlab,bitbucket}\n"
                       "                        Platform filter (--all) or target platform (--diff)\n"
                       "  --diff DIFF_FILE      Path to a unified diff file\n"
                       "  --file FILE_PATH      File path within the diff to test\n"
                       "  --line N              Line number to resolve\n"},
      {"prepare", std::string(kPrepareUsage) +
                      "\n"
                      "options:\n"
                      "  -h, --help            show this help message and exit\n"
                      "  --base BRANCH         Base branch to diff against (default: main)\n"
                      "  --platform {github,gitlab,bitbucket}\n"
                      "                        Target platform (default: github)\n"
                      "  --files PATTERN [PATTERN ...]\n"
                      "                        Glob patterns to limit which files are reviewed\n"
                      "  --jobs-dir DIR        Directory to write job JSON files and manifest\n"
                      "  --intent-file FILE    Optional spec file whose acceptance criteria are\n"
                      "                        checked for intent-drift (ZELVO-498). Parsed via\n"
                      "                        PRDescription.parse; when omitted, drift is not run\n"
                      "                        (mirrors CI with no PR description).\n"},
      {"consolidate", std::string(kConsolidateUsage) +
                          "\n"
                          "options:\n"
                          "  -h, --help            show this help message and exit\n"
                          "  --jobs-dir DIR        Directory containing manifest.json and\n"
                          "                        <agent>_output.json files\n"
                          "  --platform {github,gitlab,bitbucket}\n"
                          "                        Target platform for position params (default: github)\n"
                          "  --nova-output FILE    Path to Nova Task output JSON (optional; passthrough\n"
                          "                        if omitted)\n"},
      {"classify-and-build-vex-jobs",
       std::string(kClassifyUsage) +
           "\n"
           "options:\n"
           "  -h, --help          show this help message and exit\n"
           "  --jobs-dir DIR      Directory containing manifest.json and\n"
           "                      <agent>_output.json files\n"
           "  --nova-output FILE  Path to Nova Task output JSON (optional; passthrough if\n"
           "                      omitted)\n"
           "  --max-vex-forks N   Cap on Vex Agent forks per run (default: 20). Findings\n"
           "                      beyond the cap pass through unmodified with a stderr\n"
           "                      warning.\n"},
      {"apply-verdicts-and-finalize",
       "usage: desk_review apply-verdicts-and-finalize [-h] --jobs-dir DIR\n"
       "                                               [--platform {github,gitlab,bitbucket}]\n"
       "\n"
       "options:\n"
       "  -h, --help            show this help message and exit\n"
       "  --jobs-dir DIR        Directory containing the Phase-3a snapshot and Vex job\n"
       "                        verdicts\n"
       "  --platform {github,gitlab,bitbucket}\n"
       "                        Target platform for position params (default: github)\n"},
      {"run",
       "usage: desk_review run [-h] [--base BRANCH]\n"
       "                       [--platform {github,gitlab,bitbucket}] [--model MODEL]\n"
       "                       [--files PATTERN [PATTERN ...]]\n"
       "\n"
       "options:\n"
       "  -h, --help            show this help message and exit\n"
       "  --base BRANCH         Base branch to diff against (default: main)\n"
       "  --platform {github,gitlab,bitbucket}\n"
       "                        Target platform for position params (default: github)\n"
       "  --model MODEL         Unused (kept for backwards compat)\n"
       "  --files PATTERN [PATTERN ...]\n"
       "                        Glob patterns to limit which files are reviewed\n"},
  };
  for (const auto& c : cases) {
    // The help wins over the missing required option that follows it.
    const CliOutcome o = run_main({c.sub, "--help"}, Recorder().handlers());
    EXPECT_EQ(o.code, 0) << c.sub;
    EXPECT_EQ(o.err, "") << c.sub;
    EXPECT_EQ(o.out, c.help) << c.sub;
  }
}

// Uses build_parser directly instead of run_main, because run_main would set the width back to 80.
TEST(DeskReviewHelp, WrapsAtTheTerminalWidth) {
  // At 40 columns the usage breaks between "--jobs-dir" and "DIR", and the descriptions wrap into
  // a narrower column.
  zelvo::testing::ScopedEnv columns("COLUMNS", "40");
  ::testing::internal::CaptureStdout();
  // parse_args prints the help and then throws the exit request itself.
  EXPECT_THROW(build_parser()->parse_args({"prepare", "-h"}), base::ExitRequest);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "usage: desk_review prepare [-h]\n"
            "                           [--base BRANCH]\n"
            "                           [--platform {github,gitlab,bitbucket}]\n"
            "                           [--files PATTERN [PATTERN ...]]\n"
            "                           --jobs-dir\n"
            "                           DIR\n"
            "                           [--intent-file FILE]\n"
            "\n"
            "options:\n"
            "  -h, --help      show this help\n"
            "                  message and exit\n"
            "  --base BRANCH   Base branch to diff\n"
            "                  against (default:\n"
            "                  main)\n"
            "  --platform {github,gitlab,bitbucket}\n"
            "                  Target platform\n"
            "                  (default: github)\n"
            "  --files PATTERN [PATTERN ...]\n"
            "                  Glob patterns to\n"
            "                  limit which files\n"
            "                  are reviewed\n"
            "  --jobs-dir DIR  Directory to write\n"
            "                  job JSON files and\n"
            "                  manifest\n"
            "  --intent-file FILE\n"
            "                  Optional spec file\n"
            "                  whose acceptance\n"
            "                  criteria are checked\n"
            "                  for intent-drift\n"
            "                  (ZELVO-498). Parsed\n"
            "                  via\n"
            "                  PRDescription.parse;\n"
            "                  when omitted, drift\n"
            "                  is not run (mirrors\n"
            "                  CI with no PR\n"
            "                  description).\n");
}

// --- load-time values -----------------------------------------------------------

TEST(DeskReviewLoad, RepoRootInsideAndOutsideAGitRepository) {
  // The temporary tree holds one git working tree and one plain directory.
  zelvo::testing::TempDir tmp("root");
  // Keep git from finding a repository above the temporary directory.
  zelvo::testing::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", tmp.path().c_str());
  // fs::canonical resolves links in the temporary path, so the expected strings match the resolved
  // paths compared against.
  const std::string repo = fs::canonical(tmp.path()).string() + "/repo";
  // The lookup starts two levels below the top of the working tree.
  fs::create_directories(repo + "/src/deep");
  zelvo::testing::run_git(repo, {"init", "-q"});
  const std::string plain = fs::canonical(tmp.path()).string() + "/plain";
  fs::create_directories(plain);

  {
    zelvo::testing::ScopedCwd cwd(repo + "/src/deep");
    // From repo/src/deep the root is the top of the working tree, repo.
    EXPECT_EQ(detail::compute_repo_root(), repo);
  }
  {
    zelvo::testing::ScopedCwd cwd(plain);
    // The ceiling keeps git from finding a repository above tmp, so a directory outside any
    // working tree is its own root.
    EXPECT_EQ(detail::compute_repo_root(), plain);
  }
  {
    // Without git at all: the working directory.
    zelvo::testing::ScopedEnv path("PATH", plain.c_str());
    // PATH now names only a directory without git, so git cannot run. The result is the working
    // directory repo/src, even though it lies inside a working tree.
    zelvo::testing::ScopedCwd cwd(repo + "/src");
    EXPECT_EQ(detail::compute_repo_root(), repo + "/src");
  }
  {
    // A working directory that no longer exists cannot be a root.
    const std::string gone = plain + "/gone";
    fs::create_directories(gone);
    zelvo::testing::ScopedCwd cwd(gone);
    // The process keeps the removed directory as its working directory, so the computation cannot
    // find it and throws.
    fs::remove(gone);
    EXPECT_THROW(detail::compute_repo_root(), base::FileNotFoundError);
  }
}

// Always checks that the path is absolute and ends in share/zelvo/skill. When ZELVO_BINARY_DIR is
// set, it also checks the exact resolved location and the files it must hold.
TEST(DeskReviewLoad, AssetsDirLiesBesideTheExecutables) {
  const std::string& dir = module_assets_dir();
  EXPECT_TRUE(fs::path(dir).is_absolute());
  EXPECT_TRUE(base::ends_with(dir, "/share/zelvo/skill")) << dir;
  if (const char* bin = std::getenv("ZELVO_BINARY_DIR")) {
    EXPECT_EQ(dir, fs::canonical(std::string(bin) + "/share/zelvo/skill").string());
    EXPECT_TRUE(fs::exists(dir + "/SKILL.md"));
    EXPECT_TRUE(fs::is_directory(dir + "/_zelvo/agents"));
  }
}

// --- logging --------------------------------------------------------------------

// Restores the engine's hook after a test that replaces it.
struct HookGuard {
  // Declared before `saved`, which is initialised from it; members are initialised in declaration
  // order, so this order is required.
  logging::ZelvoLogger& engine = logging::ZelvoLogger::shared();
  logging::ZelvoLogger::Hook saved = engine.proxy_hook();
  // Restores the saved hook even when the test fails early, so a hook set by one test does not
  // reach the next.
  ~HookGuard() { engine.set_proxy_hook(saved); }
};

// The lines of `text`, a final line end closing the last one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = zelvo::testing::lf_lines(text);
  // A text that ends with a line end splits into a trailing empty element, which is dropped:
  // "a\nb\n" gives {"a", "b"}.
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// The stdout hook adds a copy of each channel line to standard output, while the daily log file
// keeps receiving the same line.
TEST(DeskReviewLogging, StdoutHookWritesEachLineOnceAndKeepsTheLogFile) {
  HookGuard guard;
  ::testing::internal::CaptureStdout();
  setup_local_logging();
  logging::channels().pipeline().info("[zelvo] prepare  agents=%d", 4);
  // The second call replaces the first hook instead of adding a second one; otherwise each line
  // after it would appear twice.
  setup_local_logging();  // a second call replaces the hook; no line doubles
  logging::channels().cli().warning("[zelvo] second");
  // A debug line is below the channel's threshold and is not written, so exactly two lines are
  // expected.
  logging::channels().pipeline().debug("below the threshold");
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  // rfind with a start position of 0 only matches at the beginning, so this is a starts-with check
  // on the channel's prefix.
  EXPECT_EQ(lines[0].rfind("\xF0\x9F\x94\xA7 [pipeline] INFO (", 0), 0u) << lines[0];
  // The message is formatted printf-style, so "agents=%d" with 4 becomes "agents=4".
  EXPECT_TRUE(base::ends_with(lines[0], ") [zelvo] prepare  agents=4")) << lines[0];
  EXPECT_EQ(lines[1].rfind("\xF0\x9F\x92\xBB [cli] WARNING (", 0), 0u) << lines[1];

  // The daily log file still receives the line after the hook.
  std::string logged;
  // Reads every file in the log directory under HOME, so the check holds whatever the day file is
  // named.
  for (const auto& e : fs::directory_iterator(std::string(std::getenv("HOME")) + "/.config/zelvo/logs")) {
    logged += zelvo::testing::read_file(e.path().string());
  }
  EXPECT_NE(logged.find(lines[0]), std::string::npos);
}

// With the core library made unavailable, setup_local_logging throws base::ModuleLoadError with
// the module's name instead of installing the hook.
TEST(DeskReviewLogging, WithoutTheCoreLibraryTheHookCannotBeInstalled) {
  HookGuard guard;
  zelvo_core::ScopedUnavailable unavailable;
  try {
    setup_local_logging();
    // Reached only if no exception was thrown.
    FAIL() << "expected a module-load error";
  } catch (const base::ModuleLoadError& e) {
    EXPECT_STREQ(e.what(), "No module named 'zelvo_core'");
  }
}

// The same redirection and restoration must hold both when the block returns and when it throws.
TEST(DeskReviewLogging, CaptureRedirectsAndRestoresEverythingAlsoOnError) {
  HookGuard guard;
  logging::diag::Logger& zelvo_logger = logging::diag::get_logger("zelvo");
  logging::diag::Logger& root = logging::diag::get_logger("");
  std::vector<std::string> outside;
  // Collects records that reach the root logger, showing that nothing escapes while the capture is
  // active and that propagation works again afterwards.
  const int root_handler = root.add_handler([&](const logging::diag::Record& r) { outside.push_back(r.message); });
  // A known level and propagation flag, so the test can check both are the same after the capture.
  zelvo_logger.set_level(logging::WARNING);
  zelvo_logger.set_propagate(true);
  std::vector<std::string> hooked;
  // A hook installed before the capture; it must receive nothing from inside the block and must be
  // in place again afterwards.
  logging::ZelvoLogger::shared().setup([&](const std::string& m) { hooked.push_back(m); });

  // The first pass returns normally and the second throws from inside the block.
  for (const bool fail : {false, true}) {
    std::ostringstream fh;
    auto block = [&] {
      logging::diag::get_logger("zelvo.core").log(logging::INFO, "diag message");
      logging::channels().cli().info("channel message");
      if (fail) throw base::RuntimeError("block failed");
    };
    if (fail) {
      EXPECT_THROW(capture_zelvo_logs(fh, block), base::RuntimeError);
    } else {
      capture_zelvo_logs(fh, block);
    }
    // Inside the block, the INFO diagnostic record is captured even though the "zelvo" level is
    // WARNING; its text alone comes first, then the channel line.
    const auto lines = lines_of(fh.str());
    ASSERT_EQ(lines.size(), 2u) << fh.str();
    EXPECT_EQ(lines[0], "diag message");
    EXPECT_NE(lines[1].find("[cli] INFO"), std::string::npos);
    // During the block, neither the root handler nor the earlier hook received anything.
    EXPECT_TRUE(outside.empty());
    EXPECT_TRUE(hooked.empty());

    // The capture's handler is gone: a later record reaches the root's
    // handler and nothing more reaches the capture's stream.
    const std::string captured = fh.str();
    // A WARNING record passes the restored level and propagates to the root handler, while the
    // capture's stream stays unchanged.
    logging::diag::get_logger("zelvo.core").log(logging::WARNING, "after the capture");
    EXPECT_EQ(fh.str(), captured);
    EXPECT_EQ(outside, std::vector<std::string>{"after the capture"});
    // Cleared so the next pass can expect it to be empty again.
    outside.clear();
    EXPECT_TRUE(zelvo_logger.propagate());
    EXPECT_EQ(zelvo_logger.level(), logging::WARNING);
  }
  // The earlier hook is back in place.
  logging::channels().cli().info("after");
  // Only the line logged after both captures reached the restored hook, so it holds exactly one
  // entry.
  EXPECT_EQ(hooked.size(), 1u);

  // An engine without a hook has none again afterwards.
  logging::ZelvoLogger::shared().set_proxy_hook(nullptr);
  std::ostringstream fh;
  capture_zelvo_logs(fh, [] {});
  EXPECT_FALSE(static_cast<bool>(logging::ZelvoLogger::shared().proxy_hook()));

  // Removes the shared root handler and resets the level to NOTSET, so later tests do not inherit
  // this test's logging state.
  root.remove_handler(root_handler);
  zelvo_logger.set_level(logging::diag::NOTSET);
}

}  // namespace
}  // namespace zelvo::skill
