#include "base/dir_lock.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/testing.h"

extern char** environ;

namespace zelvo::base {
namespace {

TEST(DirLock, StandsAgainstEveryOtherHolderUntilDropped) {
  testing::TempDir dir;
  const Directory jobs(dir.path());
  {
    // Another opening of the same directory, as another run would make.
    const std::optional<DirLock> first = DirLock::try_lock(Directory(dir.path()));
    ASSERT_TRUE(first);
    EXPECT_FALSE(DirLock::try_lock(jobs));
  }
  // Dropped with its holder.
  EXPECT_TRUE(DirLock::try_lock(jobs));
}

TEST(DirLock, AProgramItStartsDoesNotKeepIt) {
  testing::TempDir dir;
  const Directory jobs(dir.path());
  pid_t child = -1;
  {
    const std::optional<DirLock> held = DirLock::try_lock(jobs);
    ASSERT_TRUE(held);
    // Started while the lock is held, and still running once it is dropped.
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  // The program lets go of it as it starts (the system closes the
  // description a moment after its parent goes on), long before it ends.
  bool free = false;
  for (int i = 0; i < 500 && !free; ++i) {
    free = DirLock::try_lock(jobs).has_value();
    if (!free) ::usleep(10000);
  }
  EXPECT_TRUE(free);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the program still runs";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The lock takes an opening of the directory of its own: when the system
// refuses it (here for want of a free descriptor, whoever runs the tests),
// the error names the directory.
TEST(DirLock, ADirectoryItCannotOpenIsNamed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors of their own";
#else
  testing::TempDir dir;
  const std::string path = dir / "jobs";
  std::filesystem::create_directory(path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const Directory handle(path);
    // No descriptor free from the lowest free one on.
    const int lowest = ::dup(0);
    ::close(lowest);
    const struct rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (lowest < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    try {
      DirLock::try_lock(handle);
      ::_exit(1);
    } catch (const OSError& e) {
      ::_exit(std::string(e.what()) == "[Errno 24] Too many open files: '" + path + "'" ? 0 : 2);
    }
  }
  EXPECT_TRUE(zelvo::testing::ended_as(pid, 0));
#endif
}

}  // namespace
}  // namespace zelvo::base
