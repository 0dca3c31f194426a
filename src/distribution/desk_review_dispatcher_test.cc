// The bridge: its mapping of the pipeline's outcomes to exit codes and
// lines, with a stand-in pipeline, and a few calls into the real one.
#include "distribution/desk_review_dispatcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"
#include "skill/desk_review_testing.h"

namespace zelvo::distribution {
namespace {

using skill::testing::top_error;

struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs the bridge with COLUMNS fixed at 80 and returns the exit code with everything written to
// standard output and standard error.
Outcome dispatch(const std::string& sub, const std::vector<std::string>& args, const DeskReviewBinder& bind) {
  testing::ScopedEnv columns("COLUMNS", "80");
  Outcome o;
  auto [out, err] = testing::capture_output([&] { o.code = detail::dispatch_desk_review(sub, args, bind); });
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// A stand-in pipeline whose main does `what`.
DeskReviewBinder stand_in(std::function<int(const std::vector<std::string>&)> what) {
  // A binder that loads nothing and returns `what` as the pipeline's entry.
  return [what] { return DeskReviewMain(what); };
}

TEST(DeskReviewBridge, MapsEveryWayTheCallCanEnd) {
  struct Case {
    std::string name;
    std::function<int(const std::vector<std::string>&)> main;
    int code;
    std::string err;
  };
  // Every case runs "prepare", so that name appears in each error line; an ExitRequest with text
  // prints the text and gives 1, while one with no code or zero gives 0.
  const std::vector<Case> cases = {
      {"returns", [](const auto&) { return 3; }, 3, ""},
      {"exit without code", [](const auto&) -> int { throw base::ExitRequest{}; }, 0, ""},
      {"exit with integer", [](const auto&) -> int { throw base::ExitRequest{2}; }, 2, ""},
      {"exit with zero", [](const auto&) -> int { throw base::ExitRequest{0}; }, 0, ""},
      {"exit with text", [](const auto&) -> int { throw base::ExitRequest{std::string("bye now")}; }, 1,
       "bye now\n"},
      {"error", [](const auto&) -> int { throw base::RuntimeError("manifest is broken"); }, 1,
       "error: desk-review prepare failed: manifest is broken\n"},
      {"error of lines", [](const auto&) -> int { throw base::RuntimeError("bad\nerror: forged\u2028x"); }, 1,
       "error: desk-review prepare failed: bad\\nerror: forged\\u2028x\n"},
      {"error with empty text", [](const auto&) -> int { throw base::NotImplementedError(""); }, 1,
       "error: desk-review prepare failed: \n"},
      {"missing key", [](const auto&) -> int { throw base::KeyError("jobs_dir"); }, 1,
       "error: desk-review prepare failed: 'jobs_dir'\n"},
      {"module-load error of a handler", [](const auto&) -> int { throw base::ModuleLoadError("No module named 'zelvo_core'"); },
       1, "error: desk-review prepare failed: No module named 'zelvo_core'\n"},
      {"memory that ran out, named", [](const auto&) -> int { base::throw_os_error(ENOMEM, "jobs/x.json"); }, 1,
       "error: desk-review prepare failed: [Errno 12] Cannot allocate memory: 'jobs/x.json'\n"},
      {"memory that ran out, unnamed", [](const auto&) -> int { throw std::bad_alloc(); }, 1,
       "error: desk-review prepare failed: [Errno 12] Cannot allocate memory\n"},
  };
  // In the cases, a newline and U+2028 in an error's text come out escaped so the line stays one
  // line, a KeyError shows its key in quotes, and a bad_alloc with no path shows the errno 12 text
  // alone.
  for (const auto& c : cases) {
    const Outcome o = dispatch("prepare", {"--jobs-dir", "j"}, stand_in(c.main));
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    // No outcome, whether a return, an exit or an error, writes to standard output.
    EXPECT_EQ(o.out, "") << c.name;
  }
}

TEST(DeskReviewBridge, PassesTheSubcommandAndArgumentsInOrder) {
  std::vector<std::string> seen;
  const std::vector<std::string> args = {"--jobs-dir", "/tmp/j", "--files", "a", "b"};
  // The entry records the argv it receives.
  const Outcome o = dispatch("prepare", args, stand_in([&](const std::vector<std::string>& argv) {
                               seen = argv;
                               return 0;
                             }));
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"prepare", "--jobs-dir", "/tmp/j", "--files", "a", "b"}));
  // The caller's args keep their five items, since the bridge builds its own argv.
  EXPECT_EQ(args.size(), 5u);
}

TEST(DeskReviewBridge, BindingFailures) {
  // A pipeline that cannot be bound is reported and gives 1 ...
  const Outcome o = dispatch("position", {}, [] () -> DeskReviewMain {
    throw base::ModuleLoadError("No module named 'zelvo_skill.skill.desk_review'");
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: could not import desk_review module: No module named 'zelvo_skill.skill.desk_review'\n");
  // ... any other error of the binding passes through unchanged.
  EXPECT_THROW(dispatch("position", {}, []() -> DeskReviewMain {
                 throw base::FileNotFoundError("[Errno 2] No such file or directory");
               }),
               base::FileNotFoundError);
}

TEST(DeskReviewBridge, RealPipelineUsageErrorsAndHelp) {
  // The real pipeline rejects an unknown subcommand with code 2 and a line, as top_error formats
  // it, that names every choice.
  Outcome o = dispatch("bogus", {}, bind_desk_review);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, top_error("argument cmd: invalid choice: 'bogus' (choose from 'position', 'prepare', 'consolidate', "
                             "'classify-and-build-vex-jobs', 'apply-verdicts-and-finalize', 'run')"));

  // --diff without --file and --line is a usage error with code 2.
  o = dispatch("position", {"--diff", "d.diff"}, bind_desk_review);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, top_error("--diff requires --file and --line"));

  o = dispatch("prepare", {"--jobs-dir", "j", "--platform", "gitlabs"}, bind_desk_review);
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("desk_review prepare: error: argument --platform: invalid choice: 'gitlabs'"),
            std::string::npos);

  // -h prints usage on standard output and gives 0 with nothing on standard error.
  o = dispatch("prepare", {"-h"}, bind_desk_review);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.rfind("usage: desk_review prepare [-h] [--base BRANCH]\n", 0), 0u) << o.out;

  // The public entry is the same bridge.
  ::testing::internal::CaptureStderr();
  testing::ScopedEnv columns("COLUMNS", "80");
  EXPECT_EQ(dispatch_desk_review("run", {"--platform", "x"}), 2);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("desk_review run: error:"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::distribution
