#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"

namespace zelvo::base {
namespace {

namespace fs = std::filesystem;

// Writes `content` as the whole file `path`, through an AtomicFile.
void write_file_atomically(const std::string& path, std::string_view content) {
  AtomicFile file(path);
  file.write(content);
  file.commit();
}

// Sets the umask for one test and restores it.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFile, AppearsWholeOnlyAtCommitWithTheModeOfANewFile) {
  testing::TempDir dir;
  const Umask mask(022);
  const std::string path = dir / "job.json";
  zelvo::testing::write_file(path, "old text");
  {
    AtomicFile file(path);
    file.write("head ");
    file.write(std::string(300000, 'x'));  // more than one gathered piece
    file.write(" tail");
    file.write_at(0, "HEAD");
    EXPECT_EQ(zelvo::testing::read_file(path), "old text");  // the earlier file until the end
    EXPECT_EQ(zelvo::testing::names_in(dir.path()), std::vector<std::string>{"job.json"});
    file.commit();
  }
  EXPECT_EQ(zelvo::testing::read_file(path), "HEAD " + std::string(300000, 'x') + " tail");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  write_file_atomically(dir / "other.json", "{}");
  EXPECT_EQ(zelvo::testing::read_file(dir / "other.json"), "{}");
  EXPECT_EQ(zelvo::testing::names_in(dir.path()), (std::vector<std::string>{"job.json", "other.json"}));
}

// A mode given is the file's whatever the umask, and the file is
// completed under a hidden temporary name ".<name>-XXXXXX.tmp".
TEST(AtomicFile, AGivenModeIsTheFilesWhateverTheUmask) {
  testing::TempDir dir;
  const Umask mask(077);
  const std::string path = dir / "state.json";
  for (const mode_t mode : {0640u, 0u}) {
    SCOPED_TRACE(mode);
    zelvo::testing::write_file(path, "old");
    ::chmod(path.c_str(), 0600);
    AtomicFile file(path, mode);
    file.write("{}");
    file.finish();
    const std::vector<std::string> names = zelvo::testing::names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string& temp = names[0] == "state.json" ? names[1] : names[0];
    EXPECT_EQ(temp.size(), std::string(".state.json-XXXXXX.tmp").size()) << temp;
    EXPECT_TRUE(temp.starts_with(".state.json-") && temp.ends_with(".tmp")) << temp;
    EXPECT_EQ(atomic_file_temporary_of(temp), std::optional<std::string_view>("state.json")) << temp;
    file.commit();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(zelvo::testing::read_file(path), "{}");
  }
}

// What killed runs left goes: a regular file of one link under the
// temporary name of a file named, and nothing else, however like one its
// name is.
TEST(AtomicFile, TheSweepTakesOnlyTemporariesOfTheFilesNamed) {
  testing::TempDir dir;
  const std::vector<std::string> left = {".state.json-a1B2c3.tmp", ".state.json-ZZZZZZ.tmp", ".log-000000.tmp"};
  const std::vector<std::string> kept = {
      ".state.json-a1B2c.tmp",   ".state.json-a1B2c3d.tmp", ".state.json-a1_2c3.tmp", "state.json-a1B2c3.tmp",
      ".state.json-a1B2c3.txt",  ".notes-abc123.tmp",       ".config-backup.tmp",     ".log-backup.tmp.tmp",
      ".-abc123.tmp",            ".state.json-linked.tmp",  ".state.json-lead00.tmp", ".state.json-folder.tmp"};
  for (const std::string& name : left) zelvo::testing::write_file(dir / name, "left");
  for (const std::string& name : kept) {
    if (name == ".state.json-linked.tmp") {
      zelvo::testing::write_file(dir / "mine.txt", "kept");
      ASSERT_EQ(::link((dir / "mine.txt").c_str(), (dir / name).c_str()), 0);
    } else if (name == ".state.json-lead00.tmp") {
      ASSERT_EQ(::symlink("mine.txt", (dir / name).c_str()), 0);
    } else if (name == ".state.json-folder.tmp") {
      ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
    } else {
      zelvo::testing::write_file(dir / name, "kept");
    }
  }
  remove_left_temporaries(Directory(dir.path()),
                          [](std::string_view name) { return name == "state.json" || name == "log"; });
  for (const std::string& name : left) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const std::string& name : kept) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / name))) << name;
  }
  EXPECT_EQ(zelvo::testing::read_file(dir / "mine.txt"), "kept");
}

TEST(AtomicFile, AnAbandonedFileLeavesTheEarlierOneAndNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir / "kai.json";
  zelvo::testing::write_file(path, "earlier");
  {
    AtomicFile file(path);
    file.write("half of a new");
  }
  EXPECT_EQ(zelvo::testing::read_file(path), "earlier");
  EXPECT_EQ(zelvo::testing::names_in(dir.path()), std::vector<std::string>{"kai.json"});
}

TEST(AtomicFile, CopiesARangeOfAnotherFile) {
  testing::TempDir dir;
  AtomicFile source(dir / "a");
  source.write("0123456789");
  AtomicFile copy(dir / "b");
  copy.write("<");
  copy.copy_from(source, 2, 5);
  copy.write(">");
  EXPECT_EQ(copy.size(), 7u);
  copy.commit();
  EXPECT_EQ(zelvo::testing::read_file(dir / "b"), "<23456>");
  EXPECT_EQ(zelvo::testing::names_in(dir.path()), std::vector<std::string>{"b"});  // the source was never committed
}

// Whatever stands at the name is replaced, never written through or waited on.
TEST(AtomicFile, ReplacesLinksAndFifosStandingAtTheName) {
  testing::TempDir dir;
  fs::create_directory(dir / "jobs");
  zelvo::testing::write_file(dir / "outside", "not ours");
  fs::create_symlink(dir / "outside", dir / "jobs/leo.json");
  fs::create_symlink(dir / "nowhere", dir / "jobs/kai.json");
  fs::create_hard_link(dir / "outside", dir / "jobs/maya.json");
  ASSERT_EQ(::mkfifo((dir / "jobs/zara.json").c_str(), 0600), 0);

  const testing::Deadline deadline(20);  // a write into the FIFO would block
  for (const char* name : {"leo.json", "kai.json", "maya.json", "zara.json"}) {
    write_file_atomically(dir / "jobs/" + name, name);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "jobs/" + name))) << name;
    EXPECT_EQ(zelvo::testing::read_file(dir / "jobs/" + name), name);
  }
  EXPECT_EQ(zelvo::testing::read_file(dir / "outside"), "not ours");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(zelvo::testing::names_in(dir / "jobs"), (std::vector<std::string>{"kai.json", "leo.json", "maya.json", "zara.json"}));
}

TEST(AtomicFile, ErrorsNameTheFinalFileAndLeaveNoTemporary) {
  testing::TempDir dir;
  fs::create_directory(dir / "manifest.json");
  try {
    write_file_atomically(dir / "manifest.json", "{}");
    ADD_FAILURE() << "no error";
  } catch (const IsADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + (dir / "manifest.json") + "'");
  }
  EXPECT_EQ(zelvo::testing::names_in(dir.path()), std::vector<std::string>{"manifest.json"});

  try {
    AtomicFile file(dir / "missing/kai.json");
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (dir / "missing/kai.json") + "'");
  }
}

// A path that fits the system's limit fits its temporary names too: they
// are made relative to the directory.
TEST(AtomicFile, APathCloseToTheLimitIsWrittenWhole) {
  testing::TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < PATH_MAX - 200) deep += "/" + std::string(100, 'd');
  fs::create_directories(deep);
  const std::string path = deep + "/" + std::string(PATH_MAX - 2 - deep.size(), 'f');
  ASSERT_EQ(path.size(), static_cast<std::size_t>(PATH_MAX - 1));
  write_file_atomically(path, "whole");
  EXPECT_EQ(zelvo::testing::read_file(path), "whole");
  EXPECT_EQ(zelvo::testing::names_in(deep).size(), 1u);
}

// Two files that belong together: when the second cannot be completed,
// neither takes its name.
TEST(AtomicFile, FilesCommittedTogetherBothChangeOrNeither) {
  testing::TempDir dir;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  zelvo::testing::write_file(dir / "a/job.json", "old json");
  {
    AtomicFile json(dir / "a/job.json");
    AtomicFile text(dir / "b/job.txt");
    json.write("new json");
    text.write("new text");
    if (!fs::remove(dir / "b")) GTEST_SKIP() << "no nameless files here: the temporary holds the directory";
    EXPECT_THROW(commit_together(json, text), FileNotFoundError);
  }
  EXPECT_EQ(zelvo::testing::read_file(dir / "a/job.json"), "old json");
  EXPECT_EQ(zelvo::testing::names_in(dir / "a"), std::vector<std::string>{"job.json"});
}

// The temporary name of a file being put in place is removed when the
// process ends: by exit, or by a signal, which then ends it as usual.
TEST(AtomicFile, NoTemporaryOutlivesAnExitOrASignal) {
  for (const int sig : {0, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    testing::TempDir dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
      static AtomicFile* file;  // never destroyed, and still reachable at exit
      file = new AtomicFile(dir / "kai.json");
      file->write("text");
      file->finish();
      if (zelvo::testing::names_in(dir.path()).size() != 1) ::_exit(3);  // the temporary is there
      zelvo::testing::exit_or_raise(sig);
    }
    EXPECT_TRUE(zelvo::testing::ended_as(pid, sig));
    EXPECT_TRUE(zelvo::testing::names_in(dir.path()).empty());
  }
}

}  // namespace
}  // namespace zelvo::base
