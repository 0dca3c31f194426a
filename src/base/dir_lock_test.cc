#include "base/dir_lock.h"

#include <gtest/gtest.h>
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

using Mode = DirLock::Mode;

TEST(DirLock, LocksInEachModeAgainstTheOthersHolders) {
  testing::TempDir dir;
  const Directory jobs(dir.path());
  struct Case {
    Mode held;
    Mode wanted;
    bool granted;
  };
  for (const Case& c : {Case{Mode::kShared, Mode::kShared, true}, Case{Mode::kShared, Mode::kExclusive, false},
                        Case{Mode::kExclusive, Mode::kShared, false},
                        Case{Mode::kExclusive, Mode::kExclusive, false}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.held)) + " then " + std::to_string(static_cast<int>(c.wanted)));
    {
      // Another opening of the same directory, as another run would make.
      const std::optional<DirLock> first = DirLock::try_lock(Directory(dir.path()), c.held);
      ASSERT_TRUE(first);
      EXPECT_EQ(DirLock::try_lock(jobs, c.wanted).has_value(), c.granted);
    }
    // Dropped with its holder.
    EXPECT_TRUE(DirLock::try_lock(jobs, Mode::kExclusive));
  }
}

TEST(DirLock, AProgramItStartsDoesNotKeepIt) {
  testing::TempDir dir;
  const Directory jobs(dir.path());
  pid_t child = -1;
  {
    const std::optional<DirLock> held = DirLock::try_lock(jobs, Mode::kExclusive);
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
    free = DirLock::try_lock(jobs, Mode::kExclusive).has_value();
    if (!free) ::usleep(10000);
  }
  EXPECT_TRUE(free);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the program still runs";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(DirLock, ADirectoryItCannotOpenIsNamed) {
  testing::TempDir dir;
  const std::string closed = dir / "closed";
  std::filesystem::create_directory(closed);
  const Directory handle(closed);
  std::filesystem::permissions(closed, std::filesystem::perms::owner_exec);
  if (::access(closed.c_str(), R_OK) == 0) GTEST_SKIP() << "run with the rights to read any directory";
  try {
    DirLock::try_lock(handle, Mode::kShared);
    ADD_FAILURE() << "no error";
  } catch (const PermissionError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 13] Permission denied: '" + closed + "'");
  }
  std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace zelvo::base
