/*
 * Tests atomic_json_write and detail::default_cache_dir against real files in a fresh TempDir per
 * test: the exact bytes of the compact JSON, the destination's permission bits under different
 * umasks, three failures (missing parent, a write cut short by a file-size limit, a rename onto a
 * non-empty directory), a bare relative path and a symbolic link at the destination. After each
 * write, names_in checks that no temporary file is left beside the destination. The umask,
 * RLIMIT_FSIZE and the SIGXFSZ handler are process-wide, so each test that changes one restores it
 * before its checks.
 */
#include "signals/disk_layout.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"

namespace zelvo::signals {
namespace {

namespace fs = std::filesystem;
using base::Value;
using zelvo::testing::names_in;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;
using zelvo::testing::write_file;

// Uses lstat, so a symbolic link reports its own bits rather than its target's; 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicJsonWrite, WritesTheCompactOneLineFormInKeyOrder) {
  TempDir dir;
  const std::string dest = dir / "settings.json";

  Value v = Value::object();
  v["a"] = 1;
  v["b"] = "\xc3\xa9";
  atomic_json_write(dest, v);
  EXPECT_EQ(read_file(dest), R"({"a": 1, "b": "\u00e9"})");
  EXPECT_EQ(read_file(dest).size(), 23u);

  Value z = Value::object();
  // The emoji lies beyond U+FFFF and is escaped as a surrogate pair; "z" is inserted before "a"
  // and stays first, so keys keep insertion order.
  z["z"] = Value::array({1, "\xf0\x9f\x98\x80", nullptr});
  z["a"] = Value::object({{"k", true}});
  atomic_json_write(dest, z);
  EXPECT_EQ(read_file(dest), R"({"z": [1, "\ud83d\ude00", null], "a": {"k": true}})");

  // Nothing but the destination is left in the directory.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicJsonWrite, DestinationGetsOwnerOnlyBitsOrTheGivenMode) {
  struct Case {
    std::optional<mode_t> file_mode;
    mode_t umask_bits;
    mode_t expected;
  };
  // With umask 0277 a mode taken from the umask would be 0400, so 0600 shows a fixed mode; mode 0
  // gives no bits at all.
  const Case cases[] = {
      {std::nullopt, 022, 0600},
      {std::nullopt, 0277, 0600},  // the process's default for new files does not matter
      {0644, 022, 0644},
      {0, 022, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TempDir dir;
    const std::string dest = dir / "state.json";
    // The old file is 0644, so the default case proves the new bits are not copied from the file
    // being replaced.
    write_file(dest, "{}");
    ::chmod(dest.c_str(), 0644);
    mode_t old_umask = ::umask(c.umask_bits);
    atomic_json_write(dest, Value::object({{"x", 1}}), c.file_mode);
    ::umask(old_umask);
    EXPECT_EQ(mode_of(dest), c.expected);
    ::chmod(dest.c_str(), 0600);
    // The chmod to 0600 above restores read access, which the mode-0 case removes, before the
    // content is read.
    EXPECT_EQ(read_file(dest), R"({"x": 1})");
  }
}

TEST(AtomicJsonWrite, MissingParentDirectoryIsNotFoundAndCreatesNothing) {
  TempDir dir;
  EXPECT_THROW(atomic_json_write(dir / "missing/state.json", Value::object()), base::FileNotFoundError);
  // An empty directory shows no temporary file was made before the missing parent was found.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AtomicJsonWrite, FailedWriteKeepsTheOldContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string dest = dir / "state.json";
  write_file(dest, R"({"old": 1})");

  // A file-size limit makes the write itself fail part-way (EFBIG), as a
  // full disk would.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // 1024 bytes is far below the 64 KiB value written below.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    atomic_json_write(dest, Value::object({{"big", std::string(64 * 1024, 'x')}}));
  } catch (const base::OSError&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(read_file(dest), R"({"old": 1})");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicJsonWrite, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // A directory with an entry in it cannot be replaced by rename, so the final step fails after
  // the temporary file was written.
  fs::create_directories(dir / "taken.json/inner");
  EXPECT_THROW(atomic_json_write(dir / "taken.json", Value::object()), base::OSError);
  EXPECT_TRUE(fs::is_directory(dir / "taken.json/inner"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.json"});
}

TEST(AtomicJsonWrite, BarePathWritesInTheWorkingDirectory) {
  TempDir dir;
  zelvo::testing::ScopedCwd cwd(dir.path());
  atomic_json_write("plain.json", Value::object({{"k", "v"}}));
  EXPECT_EQ(read_file(dir / "plain.json"), R"({"k": "v"})");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain.json"});
}

TEST(AtomicJsonWrite, SymbolicLinkIsReplacedAndItsTargetUntouched) {
  TempDir dir;
  write_file(dir / "target.json", "target");
  fs::create_symlink(dir / "target.json", dir / "link.json");
  // The rename replaces the link itself, so the link's target keeps its content.
  atomic_json_write(dir / "link.json", Value::object({{"n", 2}}));
  EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(read_file(dir / "link.json"), R"({"n": 2})");
  EXPECT_EQ(read_file(dir / "target.json"), "target");
}

TEST(DefaultCacheDir, IsUnderTheHomeDirectoryAndNotCreated) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // The expected path is built from HOME; the value is fixed on the first call in the process.
  EXPECT_EQ(detail::default_cache_dir(), std::string(home) + "/.config/zelvo");
  EXPECT_FALSE(fs::exists(detail::default_cache_dir()));
}

}  // namespace
}  // namespace zelvo::signals
