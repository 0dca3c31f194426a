/*
 * Tests of Directory against a temporary tree built with std::filesystem: that subdirectory puts a
 * directory of its own where a link stood, that kind_of tells a link from what it leads to, that
 * open_subdirectory refuses anything but a real directory, and that remove_tree takes links away.
 * Afterwards the tests look through the file system itself, and check that a file outside the tree
 * kept its content.
 */
#include "base/directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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
    // A link stands at "vex_jobs", so subdirectory removes it and makes an empty directory there.
    // The remove below then finds no manifest.json, which is fine, and the one in "outside" stays,
    // while a file written by path lands in the new directory.
    const Directory vex = jobs.subdirectory("vex_jobs");
    vex.remove("manifest.json");
    zelvo::testing::write_file(dir / "jobs/vex_jobs/new.json", "{}");
    EXPECT_EQ(vex.names(), std::vector<std::string>{"new.json"});
    EXPECT_EQ(vex.path(), dir / "jobs/vex_jobs");
  }
  EXPECT_EQ(zelvo::testing::read_file(dir / "outside/manifest.json"), "theirs");
  // symlink_status does not follow a link, so this holds only when the link was replaced by a real
  // directory.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "jobs/vex_jobs")));
  EXPECT_NO_THROW(jobs.subdirectory("made"));
  EXPECT_TRUE(fs::is_directory(dir / "jobs/made"));

  zelvo::testing::write_file(dir / "jobs/file", "");
  try {
    // A regular file at the name is not a link, so it is neither removed nor replaced: opening it
    // as a directory fails with ENOTDIR, naming the entry's full path.
    jobs.subdirectory("file");
    ADD_FAILURE() << "no error";
  } catch (const NotADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 20] Not a directory: '" + (dir / "jobs/file") + "'");
  }
}

// A tree whose links lead out of it, to a directory and to a file that
// must outlive any walk of the tree.
struct TreeWithLinksOut {
  testing::TempDir dir;
  // Links stand at the top and two levels down, one leads to a file, one leads nowhere, and the
  // FIFO is the entry for kOther.
  TreeWithLinksOut() {
    zelvo::testing::write_file(dir / "outside/keep.md", "theirs");
    zelvo::testing::write_file(dir / "tree/a.md", "");
    zelvo::testing::write_file(dir / "tree/sub/.hidden", "");
    zelvo::testing::write_file(dir / "tree/sub/deeper/b.md", "");
    fs::create_directory_symlink(dir / "outside", dir / "tree/to_dir");
    fs::create_directory_symlink(dir / "outside", dir / "tree/sub/deeper/to_dir");
    fs::create_symlink(dir / "outside/keep.md", dir / "tree/sub/to_file.md");
    fs::create_symlink(dir / "nowhere", dir / "tree/dangling");
    ::mkfifo((dir / "tree/fifo").c_str(), 0600);
  }
  bool outside_untouched() const {
    return zelvo::testing::read_file(dir / "outside/keep.md") == "theirs";
  }
};

TEST(Directory, KindOfEntriesWithAndWithoutFollowingLinks) {
  TreeWithLinksOut t;
  const Directory tree(t.dir / "tree");
  using K = Directory::Kind;
  const struct {
    const char* name;
    K itself;
    K followed;
  } cases[] = {
      {"a.md", K::kRegular, K::kRegular},         {"sub", K::kDirectory, K::kDirectory},
      {"to_dir", K::kLink, K::kDirectory},        {"sub/to_file.md", K::kLink, K::kRegular},
      {"dangling", K::kLink, K::kMissing},        {"fifo", K::kOther, K::kOther},
      {"missing", K::kMissing, K::kMissing},      {"a.md/below", K::kMissing, K::kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree.kind_of(c.name, false), c.itself) << c.name;
    EXPECT_EQ(tree.kind_of(c.name, true), c.followed) << c.name;
  }
  // The relative target "loop" is looked up in "tree" and leads back to the link itself, so
  // following it never reaches a file and gives kMissing.
  fs::create_symlink("loop", t.dir / "tree/loop");
  EXPECT_EQ(tree.kind_of("loop", true), K::kMissing);
}

TEST(Directory, AnExistingSubdirectoryOpensOnlyWhenItIsARealOne) {
  TreeWithLinksOut t;
  const Directory tree(t.dir / "tree");
  const Directory sub = tree.open_subdirectory("sub");
  EXPECT_EQ(sub.path(), t.dir / "tree/sub");
  std::vector<std::string> names = sub.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "deeper", "to_file.md"}));

  const struct {
    const char* name;
    const char* error;
  } refused[] = {
      {"to_dir", "[Errno 20] Not a directory"},  // the link itself, never its target
      {"a.md", "[Errno 20] Not a directory"},
      {"missing", "[Errno 2] No such file or directory"},
  };
  for (const auto& c : refused) {
    try {
      tree.open_subdirectory(c.name);
      ADD_FAILURE() << c.name << " opened";
    } catch (const OSError& e) {
      // Each message joins the tree's path, "/" and the name as given.
      EXPECT_EQ(std::string(e.what()), std::string(c.error) + ": '" + (t.dir / "tree/") + c.name + "'");
    }
  }
  // A refused link is left where it was.
  EXPECT_TRUE(fs::is_symlink(t.dir / "tree/to_dir"));
}

TEST(Directory, ARemovedTreeTakesItsLinksButNothingTheyLeadTo) {
  TreeWithLinksOut t;
  const Directory top(t.dir.path());
  top.remove_tree("tree");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.dir / "tree")));
  EXPECT_TRUE(t.outside_untouched());
  // The whole "tree" went, its links to "outside" included, while "outside" and keep.md, reached
  // through two of them, stay.
  EXPECT_EQ(top.names().size(), 1u);  // only "outside"

  // A link standing at the name itself is refused, and nothing goes.
  fs::create_directory_symlink(t.dir / "outside", t.dir / "link");
  EXPECT_THROW(top.remove_tree("link"), NotADirectoryError);
  EXPECT_TRUE(fs::is_symlink(t.dir / "link"));
  EXPECT_TRUE(t.outside_untouched());
  // Unlike remove, a missing name here is an error, not fine.
  EXPECT_THROW(top.remove_tree("missing"), FileNotFoundError);
}

}  // namespace
}  // namespace zelvo::base
