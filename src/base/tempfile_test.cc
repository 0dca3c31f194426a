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
// run (dropped, a signal).
TEST(TemporaryFile, IsTheOwnersAloneAndRemovedAlsoOnASignal) {
  testing::TempDir dir;
  {
    TemporaryFile file(dir.path(), "zelvo_prepare_", ".diff");
    file.write("diff --git a/x b/x\n");
    file.flush();
    const std::string name = fs::path(file.path()).filename().string();
    EXPECT_EQ(name.size(), std::string("zelvo_prepare_XXXXXX.diff").size());
    EXPECT_TRUE(name.starts_with("zelvo_prepare_") && name.ends_with(".diff")) << name;
    EXPECT_EQ(zelvo::testing::names_in(dir.path()), std::vector<std::string>{name});
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 19);
  }
  EXPECT_TRUE(zelvo::testing::names_in(dir.path()).empty());

  const pid_t pid = ::fork();
  if (pid == 0) {
    auto* file = new TemporaryFile(dir.path(), "zelvo_prepare_", ".diff");  // never destroyed
    file->write("diff");
    zelvo::testing::exit_or_raise(SIGTERM);
  }
  EXPECT_TRUE(zelvo::testing::ended_as(pid, SIGTERM));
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
      zelvo::testing::exit_or_raise(sig);
    }
    EXPECT_TRUE(zelvo::testing::ended_as(pid, sig));
    EXPECT_EQ(zelvo::testing::names_in(dir.path()), std::vector<std::string>{fs::path(parents.path()).filename().string()});
  }
}

}  // namespace
}  // namespace zelvo::base
