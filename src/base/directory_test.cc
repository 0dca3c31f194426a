#include "base/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/errors.h"
#include "base/testing.h"

namespace zelvo::base {
namespace {

namespace fs = std::filesystem;

TEST(Directory, ASubdirectoryIsOurOwnNeverALinksTarget) {
  testing::TempDir dir;
  fs::create_directory(dir / "jobs");
  fs::create_directory(dir / "outside");
  zelvo::testing::write_file(dir / "outside/manifest.json", "theirs");
  fs::create_directory_symlink(dir / "outside", dir / "jobs/vex_jobs");
  const Directory jobs(dir / "jobs");
  {
    const Directory vex = jobs.subdirectory("vex_jobs");
    vex.remove("manifest.json");
    write_file_atomically(dir / "jobs/vex_jobs/new.json", "{}");
    EXPECT_EQ(vex.names(), std::vector<std::string>{"new.json"});
    EXPECT_EQ(vex.path(), dir / "jobs/vex_jobs");
  }
  EXPECT_EQ(zelvo::testing::read_file(dir / "outside/manifest.json"), "theirs");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "jobs/vex_jobs")));
  EXPECT_NO_THROW(jobs.subdirectory("made"));
  EXPECT_TRUE(fs::is_directory(dir / "jobs/made"));

  zelvo::testing::write_file(dir / "jobs/file", "");
  try {
    jobs.subdirectory("file");
    ADD_FAILURE() << "no error";
  } catch (const NotADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 20] Not a directory: '" + (dir / "jobs/file") + "'");
  }
}

}  // namespace
}  // namespace zelvo::base
