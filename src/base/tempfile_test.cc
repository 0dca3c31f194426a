#include "base/tempfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.h"

namespace zelvo::base {
namespace {

namespace fs = std::filesystem;

// A temporary file is the owner's alone and goes with whatever ends its
// run (dropped, a signal) unless it was kept.
TEST(TemporaryFile, IsRemovedUnlessKeptAlsoOnASignal) {
  testing::TempDir dir;
  {
    TemporaryFile dropped(dir.path(), "zelvo_prepare_", ".diff");
    dropped.write("diff");
    EXPECT_EQ(zelvo::testing::names_in(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(zelvo::testing::names_in(dir.path()).empty());

  std::string kept_path;
  {
    TemporaryFile kept(dir.path(), "zelvo_prepare_", ".diff");
    kept.write("diff --git a/x b/x\n");
    kept_path = kept.keep();
  }
  const std::string name = fs::path(kept_path).filename().string();
  EXPECT_EQ(name.size(), std::string("zelvo_prepare_XXXXXX.diff").size());
  EXPECT_TRUE(name.starts_with("zelvo_prepare_") && name.ends_with(".diff")) << name;
  struct stat st {};
  ASSERT_EQ(::stat(kept_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 19);
  fs::remove(kept_path);

  const pid_t pid = ::fork();
  if (pid == 0) {
    auto* file = new TemporaryFile(dir.path(), "zelvo_prepare_", ".diff");  // never destroyed
    file->write("diff");
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    if (current.sa_handler == SIG_IGN) ::_exit(5);
    ::raise(SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 5) return;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(zelvo::testing::names_in(dir.path()).empty());
}

// A child made by fork that ends, by exit or by a signal, leaves the
// temporaries of its parent alone and removes its own.
TEST(TemporaryFile, AChildLeavesItsParentsTemporaries) {
  testing::TempDir dir;
  TemporaryFile parents(dir.path(), "parent_", ".diff");
  for (const int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig);
    const pid_t pid = ::fork();
    if (pid == 0) {
      new TemporaryFile(dir.path(), "child_", ".diff");  // never destroyed
      if (sig == 0) std::exit(0);
      struct sigaction current {};
      ::sigaction(sig, nullptr, &current);
      if (current.sa_handler == SIG_IGN) std::exit(0);
      ::raise(sig);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == sig) << status;
    EXPECT_EQ(zelvo::testing::names_in(dir.path()), std::vector<std::string>{fs::path(parents.path()).filename().string()});
  }
}

}  // namespace
}  // namespace zelvo::base
