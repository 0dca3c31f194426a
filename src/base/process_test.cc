/*
 * Tests run_process end to end by starting real programs and checking what comes back in
 * ProcessResult: the captured standard output and error, the exit code, and whether and why the
 * start failed. The tests cover several things: both output streams are drained together, each
 * argument reaches the child as one word, and standard input is fed or left empty. They also check
 * that the working directory, the environment and PATH lookup follow the options, and that start
 * failures are reported in start_error rather than thrown. The last tests check that only
 * descriptors 0, 1 and 2 reach the child, that it starts with default SIGPIPE, and that a death by
 * signal maps to an exit code.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/errors.h"
#include "base/testing.h"
#include "base/text.h"

namespace zelvo::base {
namespace {

TEST(RunProcess, DrainsLargeOutputAndErrorTogether) {
  // Over 1 MiB on each stream: reading one stream to its end first would
  // leave the child blocked on the other.
  const ProcessResult r = run_process(
      {"sh", "-c", "head -c 1500000 /dev/zero | tr '\\0' o; head -c 1300000 /dev/zero | tr '\\0' e >&2; "
                   "echo tail; exit 3"});
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, 3);
  // 1,500,000 'o' bytes plus "tail\n" make 1,500,005. The exit code 3 comes from the shell's final
  // exit.
  ASSERT_EQ(r.out.size(), 1500000u + 5);
  EXPECT_EQ(r.out.find_first_not_of('o'), 1500000u);
  EXPECT_EQ(r.out.substr(1500000), "tail\n");
  EXPECT_EQ(r.err, std::string(1300000, 'e'));
}

TEST(RunProcess, ArgumentsAreNeverShellText) {
  // printf reuses the format "%s|" for each remaining argument. A shell would have split "a b",
  // run $(id), globbed * and stopped at ";".
  const ProcessResult r = run_process({"printf", "%s|", "a b", "$(id)", "*", ";x"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$(id)|*|;x|");
}

TEST(RunProcess, StandardInput) {
  // Three MiB is far more than a pipe buffer holds, so the child is still reading while the input
  // is being written.
  const std::string big(3 * 1024 * 1024, 'i');
  ProcessOptions opts;
  opts.input = big;
  ProcessResult r = run_process({"wc", "-c"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::to_string(big.size()) + "\n");
  // Without input the child reads an empty standard input.
  r = run_process({"wc", "-c"});
  EXPECT_EQ(r.out, "0\n");
  // A child that exits without reading must not kill us with SIGPIPE.
  r = run_process({"true"}, opts);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  sigset_t pending;
  sigpending(&pending);
  // No SIGPIPE may be left pending for the test process after the child closed its end unread.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunProcess, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  testing::write_file(dir / "marker", "");
  testing::ScopedEnv drop("ZELVO_PROCESS_TEST_DROP", "present");
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env["ZELVO_PROCESS_TEST"] = "set";
  // A nullopt value removes a variable that the child would otherwise inherit from the test's own
  // environment. The shell then prints "unset".
  opts.env["ZELVO_PROCESS_TEST_DROP"] = std::nullopt;
  const ProcessResult r = run_process(
      {"sh", "-c", "ls; echo \"$ZELVO_PROCESS_TEST-${ZELVO_PROCESS_TEST_DROP:-unset}\""}, opts);
  EXPECT_EQ(r.exit_code, 0);
  // ls runs in opts.cwd, so it lists only the marker file.
  EXPECT_EQ(r.out, "marker\nset-unset\n");
}

TEST(RunProcess, ProgramFoundOnTheChildsPath) {
  testing::TempDir dir;
  testing::write_file(dir / "zelvo-fake-tool", "#!/bin/sh\necho fake \"$@\"\n");
  ::chmod((dir / "zelvo-fake-tool").c_str(), 0755);
  ProcessOptions opts;
  // The program is looked up on the PATH given in opts.env, not on the test's own PATH.
  opts.env["PATH"] = dir.path() + ":/usr/bin:/bin";
  const ProcessResult r = run_process({"zelvo-fake-tool", "x"}, opts);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.out, "fake x\n");
}

TEST(RunProcess, StartFailuresAreReportedNotThrown) {
  ProcessResult r = run_process({"zelvo-no-such-program-here", "x"});
  EXPECT_FALSE(r.started);
  // Start errors read "[Errno <n>] <message>: '<name>'", where errno 2 is ENOENT.
  EXPECT_EQ(r.start_error, "[Errno 2] No such file or directory: 'zelvo-no-such-program-here'");
  r = run_process({"/nonexistent/bin/tool"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, "[Errno 2] No such file or directory: '/nonexistent/bin/tool'");
  testing::TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  r = run_process({dir / "not-executable"});
  EXPECT_FALSE(r.started);
  // The file exists but lacks the execute bit, so the start fails with errno 13 (EACCES), and
  // throw_start_error maps it to PermissionError.
  EXPECT_EQ(r.start_error, "[Errno 13] Permission denied: '" + dir.path() + "/not-executable'");
  EXPECT_THROW(throw_start_error(r), zelvo::base::PermissionError);
  ProcessOptions opts;
  opts.cwd = dir / "missing";
  r = run_process({"true"}, opts);
  EXPECT_FALSE(r.started);
  // A missing working directory is a start failure that names the directory, not the program.
  EXPECT_EQ(r.start_error, "[Errno 2] No such file or directory: '" + dir.path() + "/missing'");
  EXPECT_THROW(throw_start_error(r), zelvo::base::FileNotFoundError);
  // An empty argument list does not start anything.
  EXPECT_FALSE(run_process({}).started);
}

TEST(RunProcess, ChildGetsOnlyItsThreeStreams) {
  // A descriptor we opened without O_CLOEXEC must not reach the child.
  const int fd = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are taken, so a result of 3 or more is an extra descriptor that the child
  // could inherit.
  ASSERT_GE(fd, 3);
  const ProcessResult r = run_process({"ls", "/proc/self/fd"});
  ::close(fd);
  ASSERT_TRUE(r.started);
  // 0, 1, 2 and the directory ls itself has open.
  EXPECT_EQ(split_lines(r.out).size(), 4u) << r.out;
}

TEST(RunProcess, ChildStartsWithDefaultSigpipe) {
  // Programs here ignore SIGPIPE; their children must not inherit that, or a
  // producer feeding "head" would see write errors instead of stopping quietly.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  // yes writes until head exits. With default SIGPIPE it dies quietly, but with SIGPIPE ignored it
  // would report a write error on standard error.
  const ProcessResult r = run_process({"sh", "-c", "yes | head -n 1"});
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcess, SignalledChild) {
  const ProcessResult r = run_process({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r.started);
  // A child killed by a signal reports 128 plus the signal number, as shells do: SIGTERM (15)
  // gives 143.
  EXPECT_EQ(r.exit_code, 128 + SIGTERM);
}

}  // namespace
}  // namespace zelvo::base
