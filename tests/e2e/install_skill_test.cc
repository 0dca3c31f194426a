// `zelvo install-skill` run as a user runs it, into a home directory of its
// own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing.h"
#include "e2e_support.h"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;

// Counts regular files anywhere under dir; symlink_status keeps a link from counting as the file
// it points to, and the default iterator does not descend into linked directories.
int regular_files(const fs::path& dir) {
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.symlink_status().type() == fs::file_type::regular) ++n;
  }
  return n;
}

TEST(InstallSkillProgram, InstallsRefusesToReplaceAndReplacesWithOverwrite) {
  testing::TempDir home("home");
  RunOptions options;
  options.env["HOME"] = home.path();
  const std::string skill_dir = home.path() + "/.claude/skills/zelvo";
  const std::string packaged = binary_dir() + "/share/zelvo/skill";
  // The packaged skill tree sets the count that the install message and the installed copy must
  // match; a count of zero would make those checks pass vacuously, hence the assertion.
  const int expected_files = regular_files(packaged);
  ASSERT_GT(expected_files, 0);

  auto r = run_program("zelvo", {"install-skill"}, options);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Installed the zelvo skill to " + skill_dir + " (" + std::to_string(expected_files) + " files)\n");
  EXPECT_EQ(testing::read_file(skill_dir + "/SKILL.md"), testing::read_file(packaged + "/SKILL.md"));
  EXPECT_EQ(regular_files(skill_dir), expected_files);

  // A stray file marks the directory as an earlier install; without --overwrite the run must fail
  // with exit code 1 and leave the stray file in place.
  testing::write_file(skill_dir + "/left_over.md", "from an earlier install");
  r = run_program("zelvo", {"install-skill"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + skill_dir + " already exists \u2014 re-run with --overwrite to replace it\n");
  EXPECT_TRUE(fs::exists(skill_dir + "/left_over.md"));

  r = run_program("zelvo", {"install-skill", "--overwrite"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Installed the zelvo skill to " + skill_dir + " (" + std::to_string(expected_files) + " files)\n");
  // With --overwrite the directory is replaced rather than merged, so the stray file is gone and
  // the count again equals the packaged one.
  EXPECT_FALSE(fs::exists(skill_dir + "/left_over.md"));
  EXPECT_EQ(regular_files(skill_dir), expected_files);
}

TEST(InstallSkillProgram, FailuresAreReportedWithExitOne) {
  testing::TempDir home("home");
  // A plain file where the skills directory should be.
  testing::write_file(home / ".claude/skills", "not a directory");
  RunOptions options;
  options.env["HOME"] = home.path();
  const auto r = run_program("zelvo", {"install-skill"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // rfind from position 0 can only match at the start, so this checks that the message begins with
  // the errno form without fixing the text after it.
  EXPECT_EQ(r.err.rfind("error: [Errno ", 0), 0u) << r.err;
  // The plain file that blocked the install is left untouched.
  EXPECT_EQ(testing::read_file(home / ".claude/skills"), "not a directory");
}

}  // namespace
}  // namespace zelvo::e2e
