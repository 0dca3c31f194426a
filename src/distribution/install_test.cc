/*
 * Tests of detail::install_from and install, which copy a skill directory into a "zelvo" directory
 * under a skills directory and report where it went and how many files were written. Each test
 * builds a throwaway source tree and destination with TempDir, runs the install, then compares
 * what tree() lists against an expected set and checks the thrown error type and message text.
 * Together the tests fix which entries are filtered out, how links are copied, when an existing
 * destination may be replaced, and that failing entries are reported only after everything else
 * has been copied.
 */
#include "distribution/install.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/errors.h"
#include "base/testing.h"

namespace zelvo::distribution {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Every regular file under `dir`, relative, with links reported as such.
std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> out;
  // recursive_directory_iterator does not follow directory links by default. A link to a directory
  // therefore shows up once as "(link)" and its contents are not listed. Directories themselves
  // are neither links nor regular files, so they are skipped and only leaves appear.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    // symlink_status describes the entry itself rather than its target, which is what lets a
    // copied link be told apart from a copied file.
    const auto type = it->symlink_status().type();
    if (type == fs::file_type::symlink) out.insert(rel + " (link)");
    else if (type == fs::file_type::regular) out.insert(rel);
  }
  return out;
}

// A skill directory with compiled modules, hidden files and links in it.
class SkillSource {
 public:
  // Each entry covers one filtering case: a ".so" suffix at the top level and nested, a directory
  // whose name ends in ".so", ".so" in the middle of a name, an upper-case ".SO", a hidden file,
  // and relative links to a file and to a directory.
  SkillSource() {
    testing::write_file(dir_ / "SKILL.md", "skill");
    testing::write_file(dir_ / ".hidden", "h");
    testing::write_file(dir_ / "_zelvo/agents/leo.md", "leo");
    testing::write_file(dir_ / "desk_review.so", "ELF");
    testing::write_file(dir_ / "_zelvo/agents/helper.so", "ELF");
    testing::write_file(dir_ / "stale.so/inside.md", "in a directory named like a module");
    testing::write_file(dir_ / "libfoo.so.1", "suffix in the middle");
    testing::write_file(dir_ / "UPPER.SO", "other letter case");
    fs::create_symlink("SKILL.md", dir_ / "link.md");
    fs::create_symlink("_zelvo/agents", dir_ / "agents_link");
    ::chmod((dir_ / "SKILL.md").c_str(), 0640);
    // utimensat takes the access time first and the modification time second. The distinct
    // nanosecond values let the fresh-install test see that both parts were carried over.
    const struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
    ::utimensat(AT_FDCWD, (dir_ / "SKILL.md").c_str(), times, 0);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_{"skill"};
};

// The seven entries expected after filtering. The two ".so" files and everything under the
// "stale.so" directory are left out. Both links arrive as real content: link.md as a regular file,
// and agents_link as a directory holding leo.md.
const std::set<std::string> kInstalled = {".hidden",          "SKILL.md",    "UPPER.SO", "_zelvo/agents/leo.md",
                                          "agents_link/leo.md", "libfoo.so.1", "link.md"};

TEST(Install, FreshInstallCopiesTheFilteredTreeAndReportsIt) {
  SkillSource src;
  TempDir home;
  const std::string target = home / "a/b/skills";  // parents missing
  const InstallResult result = detail::install_from(src.path(), target, /*overwrite=*/false);
  // files_written must equal the size of kInstalled, and skill_dir is the target with "/zelvo"
  // appended.
  EXPECT_EQ(result, (InstallResult{target + "/zelvo", 7}));
  EXPECT_EQ(tree(result.skill_dir), kInstalled);
  EXPECT_EQ(testing::read_file(result.skill_dir + "/link.md"), "skill");

  struct stat st;
  ASSERT_EQ(::stat((result.skill_dir + "/SKILL.md").c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  // Reading the source may move its access time; the copy gets the source's
  // access time as it stands after the read.
  struct stat source_st;
  ASSERT_EQ(::stat((src.path() + "/SKILL.md").c_str(), &source_st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, source_st.st_atim.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, source_st.st_atim.tv_nsec);
}

TEST(Install, ExistingInstallationIsReplacedOnlyWithOverwrite) {
  SkillSource src;
  TempDir skills;
  testing::write_file(skills / "zelvo/old_only.md", "old");

  // Without overwrite, an existing "zelvo" directory must raise FileExistsError and must not be
  // touched.
  try {
    detail::install_from(src.path(), skills.path(), /*overwrite=*/false);
    FAIL() << "an existing installation was overwritten";
  } catch (const base::FileExistsError& e) {
    EXPECT_EQ(std::string(e.what()),
              skills.path() + "/zelvo already exists \u2014 re-run with --overwrite to replace it");
  }
  // The refused call left the old installation exactly as it was.
  EXPECT_EQ(tree(skills / "zelvo"), std::set<std::string>{"old_only.md"});

  const InstallResult result = detail::install_from(src.path(), skills.path(), /*overwrite=*/true);
  EXPECT_EQ(result.files_written, 7);
  // Replacing is a full removal followed by a copy, so old_only.md does not survive alongside the
  // new files.
  EXPECT_EQ(tree(result.skill_dir), kInstalled);  // the old file is gone
}

TEST(Install, ReplacingAnInstallationRemovesItsLinksButNothingTheyLeadTo) {
  SkillSource src;
  TempDir skills;
  TempDir elsewhere;
  testing::write_file(elsewhere / "notes/keep.md", "keep");
  testing::write_file(skills / "zelvo/deep/er/old.md", "old");
  // The old installation holds links to a directory, to a file, and a deeper link to the whole
  // outside tree. Removing the installation must delete these links themselves, never recurse
  // through them into `elsewhere`.
  fs::create_directory_symlink(elsewhere / "notes", skills / "zelvo/notes");
  fs::create_directory_symlink(elsewhere.path(), skills / "zelvo/deep/er/up");
  fs::create_symlink(elsewhere / "notes/keep.md", skills / "zelvo/deep/keep.md");

  const InstallResult result = detail::install_from(src.path(), skills.path(), /*overwrite=*/true);
  EXPECT_EQ(result.files_written, 7);
  EXPECT_EQ(tree(result.skill_dir), kInstalled);
  EXPECT_EQ(tree(elsewhere.path()), std::set<std::string>{"notes/keep.md"});
  EXPECT_EQ(testing::read_file(elsewhere / "notes/keep.md"), "keep");
}

TEST(Install, EmptySkillDirectoryAndComposedDestination) {
  TempDir src;
  TempDir work;
  // ScopedCwd makes the relative destination below resolve inside `work`.
  testing::ScopedCwd cwd(work.path());
  const InstallResult result = detail::install_from(src.path(), "./skills//x/", false);
  // The reported skill_dir is the normalised relative path: the leading "./", the doubled slash
  // and the trailing slash are gone. An empty source still creates the directory and reports 0
  // files.
  EXPECT_EQ(result, (InstallResult{"skills/x/zelvo", 0}));
  EXPECT_TRUE(fs::is_directory(work / "skills/x/zelvo"));
}

TEST(Install, RefusesToRemoveAPlainFileOrALinkAtTheDestination) {
  SkillSource src;
  TempDir skills;
  testing::write_file(skills / "zelvo", "a file");
  // Even with overwrite, a plain file named "zelvo" is refused with NotADirectoryError and its
  // content is kept.
  EXPECT_THROW(detail::install_from(src.path(), skills.path(), true), base::NotADirectoryError);
  EXPECT_EQ(testing::read_file(skills / "zelvo"), "a file");

  TempDir other;
  testing::write_file(other / "keep.md", "keep");
  fs::remove(skills / "zelvo");
  // Now "zelvo" is a link to a real directory. Replacing it must fail with the OSError below
  // instead of emptying the directory the link leads to.
  fs::create_directory_symlink(other.path(), skills / "zelvo");
  try {
    detail::install_from(src.path(), skills.path(), true);
    FAIL() << "removed through a link";
  } catch (const base::OSError& e) {
    EXPECT_STREQ(e.what(), "Cannot call rmtree on a symbolic link");
  }
  EXPECT_TRUE(fs::is_symlink(skills / "zelvo"));
  EXPECT_EQ(tree(other.path()), std::set<std::string>{"keep.md"});
}

TEST(Install, ADanglingLinkAtTheDestinationCountsAsAbsentButTakesTheName) {
  SkillSource src;
  TempDir skills;
  // The link points at a name that does not exist, so it does not count as an existing
  // installation. Creating the directory under that name then fails with errno 17, and the link
  // stays in place.
  fs::create_symlink(skills / "nowhere", skills / "zelvo");
  try {
    detail::install_from(src.path(), skills.path(), false);
    FAIL();
  } catch (const base::FileExistsError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 17] File exists: '" + skills.path() + "/zelvo'");
  }
  EXPECT_TRUE(fs::is_symlink(skills / "zelvo"));
}

TEST(Install, EntriesThatCannotBeCopiedAreListedAfterTheRestIsCopied) {
  SkillSource src;
  // A dangling link in the source cannot be copied. The expected message lists it as a (source,
  // destination, reason) tuple.
  fs::create_symlink("missing.md", fs::path(src.path()) / "broken.md");
  TempDir skills;
  try {
    detail::install_from(src.path(), skills.path(), false);
    FAIL() << "a dangling link was copied";
  } catch (const base::OSError& e) {
    const std::string from = src.path() + "/broken.md";
    EXPECT_EQ(std::string(e.what()), "[('" + from + "', '" + skills.path() +
                                         "/zelvo/broken.md', \"[Errno 2] No such file or directory: '" + from +
                                         "'\")]");
  }
  // All other entries were still copied before the error was raised.
  EXPECT_EQ(tree(skills / "zelvo"), kInstalled);
}

TEST(Install, ALinkBackUpTheTreeIsOneFailedEntry) {
  // Links to the directory itself and to its parent would copy the tree
  // into itself until the kernel's limit; each is reported once instead.
  TempDir src("skill");
  testing::write_file(src / "SKILL.md", "skill");
  testing::write_file(src / "sub/a.md", "a");
  fs::create_directory_symlink("..", src / "sub/back");
  fs::create_directory_symlink(".", src / "self");
  TempDir skills;
  // Builds the expected tuple text for one looping link, identified by its path relative to the
  // source.
  auto entry = [&](const std::string& rel) {
    const std::string from = src.path() + "/" + rel;
    return "('" + from + "', '" + skills.path() + "/zelvo/" + rel + "', \"[Errno 40] Too many levels of symbolic links: '" +
           from + "'\")";
  };
  try {
    detail::install_from(src.path(), skills.path(), false);
    FAIL() << "the looping links were copied";
  } catch (const base::OSError& e) {
    // Both loops are reported in one list, "self" before "sub/back".
    EXPECT_EQ(std::string(e.what()), "[" + entry("self") + ", " + entry("sub/back") + "]");
  }
  // Only the two regular files got through; neither looping link produced any copied content.
  EXPECT_EQ(tree(skills / "zelvo"), (std::set<std::string>{"SKILL.md", "sub/a.md"}));
}

TEST(Install, AMissingSkillDirectoryFailsBeforeAnythingIsCreated) {
  TempDir skills;
  // A missing source is reported as FileNotFoundError before the destination is created.
  EXPECT_THROW(detail::install_from(skills / "no-such-skill", skills / "target", false), base::FileNotFoundError);
  EXPECT_FALSE(fs::exists(skills / "target/zelvo"));
}

TEST(Install, DefaultInstallsThePackagedSkillUnderHome) {
  // This test works on the real HOME, because install() with no arguments targets
  // default_skills_dir().
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(default_skills_dir(), std::string(home) + "/.claude/skills");
  ASSERT_TRUE(fs::is_regular_file(packaged_skill_root() + "/SKILL.md")) << packaged_skill_root();

  const InstallResult result = install();
  EXPECT_EQ(result.skill_dir, std::string(home) + "/.claude/skills/zelvo");
  EXPECT_EQ(testing::read_file(result.skill_dir + "/SKILL.md"),
            testing::read_file(packaged_skill_root() + "/SKILL.md"));
  // files_written must match the number of entries tree() finds in the packaged skill.
  EXPECT_EQ(static_cast<std::size_t>(result.files_written), tree(packaged_skill_root()).size());
  // A second install without overwrite is refused. With overwrite it gives the same result as the
  // first.
  EXPECT_THROW(install(default_skills_dir(), {.overwrite = false}), base::FileExistsError);
  EXPECT_EQ(install(default_skills_dir(), {.overwrite = true}), result);
  // Removes what this test installed under HOME.
  fs::remove_all(result.skill_dir);
}

}  // namespace
}  // namespace zelvo::distribution
