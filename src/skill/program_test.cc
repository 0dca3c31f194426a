/*
 * Checks how run_program turns what a body returns or throws into an exit status and one line on
 * standard error. Each case runs through gtest's standard-error capture, and the captured text is
 * compared exactly, including the trailing line end.
 */
#include "skill/program.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::skill {
namespace {

// Runs `body` through run_program; the status and what went to standard error.
std::pair<int, std::string> run_captured(const std::function<int()>& body) {
  ::testing::internal::CaptureStderr();
  // Capture begins before run_program starts and is read only after it returns, so any error line
  // the boundary writes for the body is in the returned text.
  const int status = run_program(body);
  return {status, ::testing::internal::GetCapturedStderr()};
}

TEST(RunProgram, MapsExitRequestsAndErrorsToStatusAndOneLine) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int status;
    std::string err;
  };
  // Each row pairs a body with its expected status and standard-error text. For example,
  // ExitRequest{2} gives status 2 and no text, while an empty RuntimeError text leaves the kind
  // "RuntimeError" alone on its line.
  const std::vector<Case> cases = {
      {"returns", [] { return 3; }, 3, ""},
      {"exit without code", []() -> int { throw base::ExitRequest{}; }, 0, ""},
      {"exit with code", []() -> int { throw base::ExitRequest{2}; }, 2, ""},
      {"exit with text", []() -> int { throw base::ExitRequest{std::string("stop here")}; }, 1, "stop here\n"},
      {"error kind", []() -> int { throw base::KeyError("jobs"); }, 1, "KeyError: 'jobs'\n"},
      {"other exception", []() -> int { throw std::runtime_error("boom"); }, 1, "Error: boom\n"},
      {"empty text", []() -> int { throw base::RuntimeError(""); }, 1, "RuntimeError\n"},
      {"text of lines", []() -> int { throw base::RuntimeError("a\nerror: b\u2028c"); }, 1,
       "RuntimeError: a\\nerror: b\\u2028c\n"},
      {"no exception", []() -> int { throw 7; }, 1, "Error: unknown error\n"},
      {"memory that ran out", []() -> int { throw std::bad_alloc(); }, 1,
       "OSError: [Errno 12] Cannot allocate memory\n"},
  };
  // The rows run one after another in the same process, and each expectation streams the row's
  // name, so a failure points at its case.
  for (const Case& c : cases) {
    const auto [status, err] = run_captured(c.body);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace zelvo::skill
