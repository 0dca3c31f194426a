// The dated file logger, driven directly with a temporary directory and an
// injected clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/held_output.h"
#include "base/testing.h"
#include "logging/log.h"
#include "logging/test_support.h"

namespace zelvo::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::day_file_name;
using testing::local_time;

// The dash between the two halves of each warning text.
const std::string kDash = "\u2014";

// The test moves this clock by assigning now; fn captures this, so the SettableClock must outlive
// any FileLogger given its function.
struct SettableClock {
  system_clock::time_point now;
  FileLogger::Clock fn() {
    return [this] { return now; };
  }
};

// Runs `write` while no file may grow beyond `limit` bytes (by default
// none may hold a byte): a write past it fails with EFBIG instead of
// raising SIGXFSZ.
void with_no_room_in_files(const std::function<void()>& write, rlim_t limit = 0) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The signal is ignored before the limit drops, so no write in between can kill the process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = saved;
  // Only the soft limit is lowered; the hard limit stays as it was, which lets the saved value be
  // set back.
  none.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  write();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted because directory_iterator yields entries in no set order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileLogger, AppendsToTheDayFileAndSwitchesAtLocalMidnight) {
  zelvo::testing::TempDir tmp("fl");
  const std::string dir = tmp / "logs";
  // One second before local midnight, so the third write falls on the next day.
  SettableClock clock{local_time(2024, 3, 10, 23, 59, 59)};
  // An existing day file is appended to, not replaced.
  zelvo::testing::write_file(dir + "/2024-03-10.log", "from an earlier process\n");

  FileLogger fl(dir, clock.fn());
  EXPECT_FALSE(fl.disabled());
  EXPECT_EQ(fl.dated_filename(), dir + "/2024-03-10.log");
  fl.write("before midnight");
  fl.write("still the same day");
  clock.now = local_time(2024, 3, 11, 0, 0, 1);
  fl.write("after midnight");

  EXPECT_EQ(zelvo::testing::read_file(dir + "/2024-03-10.log"),
            "from an earlier process\nbefore midnight\nstill the same day\n");
  EXPECT_EQ(zelvo::testing::read_file(dir + "/2024-03-11.log"), "after midnight\n");
  // current_file follows the day of the last write.
  EXPECT_EQ(fl.current_file(), dir + "/2024-03-11.log");

  // A clock set back lands in the earlier day's file again, also within the
  // second of a line written before.
  clock.now = local_time(2024, 3, 10, 23, 59, 59) + std::chrono::milliseconds(500);
  // The file is chosen from each write's own time, so going backwards reopens the earlier day's
  // file.
  fl.write("set back");
  clock.now = local_time(2024, 3, 11, 0, 0, 1) + std::chrono::milliseconds(900);
  fl.write("forward again");
  EXPECT_EQ(zelvo::testing::read_file(dir + "/2024-03-10.log"),
            "from an earlier process\nbefore midnight\nstill the same day\nset back\n");
  EXPECT_EQ(zelvo::testing::read_file(dir + "/2024-03-11.log"), "after midnight\nforward again\n");
}

TEST(FileLogger, ConstructorCreatesMissingParentsAndTakesTildeLiterally) {
  zelvo::testing::TempDir tmp("fl");
  zelvo::testing::ScopedCwd cwd(tmp.path());
  // Every missing level of the nested path is created.
  FileLogger nested(tmp / "a/b/c");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  // The tilde is not expanded: the relative path lands under the working directory, which
  // ScopedCwd set to tmp.
  FileLogger tilde(std::string("~/logs"));
  EXPECT_FALSE(tilde.disabled());
  EXPECT_TRUE(fs::is_directory(tmp / "~/logs"));
}

TEST(FileLogger, CleanupKeepsTodayAndTheFourDaysBefore) {
  zelvo::testing::TempDir tmp("fl");
  const std::string dir = tmp.path();
  const auto today = local_time(2024, 3, 10, 9, 30);
  std::vector<std::string> dated;
  // Eleven day files, from ten days back up to today, each named from a time 24 hours apart.
  for (int back = 10; back >= 0; --back) {
    dated.push_back(day_file_name(today - std::chrono::hours(24 * back)));
  }
  for (const auto& name : dated) zelvo::testing::write_file(dir + "/" + name, "x\n");
  // Judged by name only: an old date plus more characters before ".log" goes;
  // another extension, a .log without a leading date, an impossible date and
  // a directory stay.
  zelvo::testing::write_file(dir + "/2024-02-20-extra.log", "");
  zelvo::testing::write_file(dir + "/2024-02-20.txt", "");
  zelvo::testing::write_file(dir + "/notes.log", "");
  zelvo::testing::write_file(dir + "/2023-02-29.log", "");
  fs::create_directory(dir + "/2024-02-21.log");

  SettableClock clock{today};
  FileLogger fl(dir, clock.fn());
  fl.write("line");  // the first line opens the day file and cleans up

  // At 09:30 the file five days back is already past the limit, so only the last five of the
  // eleven remain.
  std::vector<std::string> expected(dated.end() - 5, dated.end());
  expected.insert(expected.end(), {"2023-02-29.log", "2024-02-20.txt", "2024-02-21.log", "notes.log"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir), expected);
  EXPECT_EQ(dated.back(), "2024-03-10.log");
}

TEST(FileLogger, CleanupAtTheVeryInstantOfMidnightKeepsTheFifthDayBack) {
  zelvo::testing::TempDir tmp("fl");
  for (const char* name : {"2024-03-04.log", "2024-03-05.log", "2024-03-06.log"}) {
    zelvo::testing::write_file(tmp / name, "");
  }
  // The files are four, five and six days back. At the exact instant of midnight the one six days
  // back goes and the one five days back stays; a microsecond later that one goes too, so the
  // limit moves with the clock's instant, not with whole days.
  SettableClock clock{local_time(2024, 3, 10, 0, 0, 0)};
  FileLogger fl(tmp.path(), clock.fn());
  // cleanup can also be called directly, without a write.
  fl.cleanup();
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"2024-03-05.log", "2024-03-06.log"}));
  clock.now += std::chrono::microseconds(1);
  fl.cleanup();
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"2024-03-06.log"}));
}

TEST(FileLogger, UnwritableDirectorySwitchesOffWithOneWarning) {
  zelvo::testing::TempDir tmp("fl");
  zelvo::testing::write_file(tmp / "plain", "");

  const std::string under_file = tmp / "plain/logs";
  // A path through a regular file cannot be created, so logging is off from construction and the
  // reason is kept in startup_warning.
  FileLogger a(under_file);
  EXPECT_TRUE(a.disabled());
  EXPECT_EQ(a.startup_warning(), "FileLogger: log directory '" + under_file + "' is unwritable " + kDash +
                                     " file logging disabled: [Errno 20] Not a directory: '" + under_file + "'");

  // The path itself is a regular file, which gives a different errno in the same message.
  FileLogger b(tmp / "plain");
  EXPECT_TRUE(b.disabled());
  EXPECT_EQ(b.startup_warning(), "FileLogger: log directory '" + tmp / "plain" + "' is unwritable " + kDash +
                                     " file logging disabled: [Errno 17] File exists: '" + tmp / "plain" + "'");
  b.cleanup();  // switched off: touches nothing
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"plain"});
}

TEST(FileLogger, FailingWriteSwitchesOffAndNamesTheDirectory) {
  zelvo::testing::TempDir tmp("fl");
  SettableClock clock{local_time(2024, 3, 10)};
  FileLogger fl(tmp.path(), clock.fn());
  // The day file opens, but no byte may be written to it.
  with_no_room_in_files([&] { fl.write("lost"); });
  EXPECT_TRUE(fl.disabled());
  EXPECT_EQ(fl.startup_warning(), "FileLogger: write to '" + tmp.path() + "' failed " + kDash +
                                      " file logging disabled: [Errno 27] File too large");
  // Nothing of the failed line is left in the file.
  EXPECT_EQ(fs::file_size(tmp / "2024-03-10.log"), 0u);
  // Nothing is retried, not even on a new day.
  clock.now = local_time(2024, 3, 11);
  fl.write("also lost");
  // Once logging is off, the new day's file is not even created.
  EXPECT_FALSE(fs::exists(tmp / "2024-03-11.log"));
}

TEST(FileLogger, ADayFileThatIsNoRegularFileIsNotWrittenTo) {
  zelvo::testing::Deadline deadline(20);  // a FIFO opened for writing would wait for a reader
  for (const char* target : {"fifo", "/dev/null"}) {
    SCOPED_TRACE(target);
    zelvo::testing::TempDir tmp("fl");
    const std::string day = tmp / "2024-03-10.log";
    if (std::string(target) == "fifo") {
      // The expected ENXIO is what a non-blocking write-only open of a FIFO with no reader
      // returns, so the open does not wait.
      ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
    } else {
      // A symlink to a device is refused by a file-type check, whose message carries no errno.
      ASSERT_EQ(::symlink(target, day.c_str()), 0);
    }
    SettableClock clock{local_time(2024, 3, 10)};
    FileLogger fl(tmp.path(), clock.fn());
    fl.write("refused");
    EXPECT_TRUE(fl.disabled());
    const std::string why = std::string(target) == "fifo" ? "[Errno 6] No such device or address: '" + day + "'"
                                                          : "Not a regular file: '" + day + "'";
    EXPECT_EQ(fl.startup_warning(),
              "FileLogger: write to '" + tmp.path() + "' failed " + kDash + " file logging disabled: " + why);
  }
}

TEST(FileLogger, ControlCharactersReachTheFileEscaped) {
  zelvo::testing::TempDir tmp("fl");
  SettableClock clock{local_time(2024, 3, 10)};
  FileLogger fl(tmp.path(), clock.fn());
  // A backslash already in the text stays single: only real controls change.
  fl.write("text \\x1b, real \x1b[2J\r\u202e, tab\tkept");
  EXPECT_EQ(zelvo::testing::read_file(tmp / "2024-03-10.log"), "text \\x1b, real \\x1b[2J\\r\\u202e, tab\tkept\n");
}

TEST(FileLogger, InsideABatchLinesAreAppendedInPiecesAndAllAtTheFlushPoints) {
  zelvo::testing::TempDir tmp("fl");
  const std::string day1 = tmp / "2024-03-10.log";
  const std::string day2 = tmp / "2024-03-11.log";
  SettableClock clock{local_time(2024, 3, 10, 23, 0, 0)};
  FileLogger fl(tmp.path(), clock.fn());
  std::string expected;
  {
    // Inside a batch the day file is opened at the write, but its line is held until
    // flush_held_output runs or the batch ends.
    base::OutputBatch batch;
    fl.write("first");
    EXPECT_EQ(zelvo::testing::read_file(day1), "");  // opened, nothing appended yet
    base::flush_held_output();
    EXPECT_EQ(zelvo::testing::read_file(day1), "first\n");
    expected = "first\n";

    // The buffer is bounded: a long run of lines reaches the file unasked.
    const std::string line(99, 'x');
    // Each line is 100 bytes with its newline, written until twice kHeldOutputLimit; what reaches
    // the file unasked is at least the limit, less than everything, and a prefix of it.
    for (std::size_t n = 0; n * 100 < 2 * base::kHeldOutputLimit; ++n) {
      fl.write(line);
      expected += line + "\n";
    }
    const std::string part = zelvo::testing::read_file(day1);
    EXPECT_GE(part.size(), base::kHeldOutputLimit);
    EXPECT_LT(part.size(), expected.size());
    EXPECT_EQ(part, expected.substr(0, part.size()));

    // A new day: the held lines go to the day they were written on.
    fl.write("last of the day");
    expected += "last of the day\n";
    clock.now = local_time(2024, 3, 11, 0, 0, 1);
    // Switching days flushes what is held for the old file first; the new day file is opened but
    // stays empty until the batch closes.
    fl.write("next day");
    EXPECT_EQ(zelvo::testing::read_file(day1), expected);
    EXPECT_EQ(zelvo::testing::read_file(day2), "");
  }
  // Closing the batch writes the rest.
  EXPECT_EQ(zelvo::testing::read_file(day2), "next day\n");
  // Outside a batch each line is appended at once.
  fl.write("unbatched");
  EXPECT_EQ(zelvo::testing::read_file(day2), "next day\nunbatched\n");
  EXPECT_FALSE(fl.disabled());
}

TEST(FileLogger, InsideABatchAFailedAppendSwitchesOffAtTheFlush) {
  zelvo::testing::TempDir tmp("fl");
  SettableClock clock{local_time(2024, 3, 10)};
  FileLogger fl(tmp.path(), clock.fn());
  base::OutputBatch batch;
  fl.write("held");
  EXPECT_FALSE(fl.disabled());
  // The failure surfaces at the flush, not at the write, with the same warning as an unbatched
  // failure.
  with_no_room_in_files([] { base::flush_held_output(); });
  EXPECT_TRUE(fl.disabled());
  EXPECT_EQ(fl.startup_warning(), "FileLogger: write to '" + tmp.path() + "' failed " + kDash +
                                      " file logging disabled: [Errno 27] File too large");
  EXPECT_EQ(fs::file_size(tmp / "2024-03-10.log"), 0u);
}

TEST(FileLogger, ADayFileEndingInATornLineGetsTheNextLineOnALineOfItsOwn) {
  struct Case {
    const char* what;
    std::string before;  // the day file as earlier processes left it
    std::string gap;     // what comes before this process's first line
  };
  // "no file" and "empty file" differ only in whether the file exists; a separating newline is
  // added only when the last byte is not one, also after a split multi-byte character.
  const std::vector<Case> cases = {
      {"no file", "", ""},
      {"empty file", "", ""},
      {"whole lines", "earlier run\n", ""},
      {"torn line", "earlier run\ntorn by a ki", "\n"},
      {"torn character", "earlier run\ntorn \xe2\x80", "\n"},
  };
  for (const bool batched : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (batched ? ", batched" : ""));
      zelvo::testing::TempDir tmp("fl");
      const std::string day1 = tmp / "2024-03-10.log";
      const std::string day2 = tmp / "2024-03-11.log";
      // Both days start with the same contents, so the opening of the next day's file is checked
      // as well.
      if (std::string(c.what) != "no file") {
        zelvo::testing::write_file(day1, c.before);
        zelvo::testing::write_file(day2, c.before);
      }
      SettableClock clock{local_time(2024, 3, 10, 23, 59, 59)};
      {
        // Optional, so that one loop body runs both with and without a batch.
        std::optional<base::OutputBatch> batch;
        if (batched) batch.emplace();
        FileLogger fl(tmp.path(), clock.fn());
        fl.write("first");
        fl.write("second");
        // The next day's file is looked at when it is opened, too.
        clock.now = local_time(2024, 3, 11, 0, 0, 1);
        fl.write("after midnight");
        // After this flush the later line follows directly, because the check is made once, when a
        // file is opened.
        base::flush_held_output();
        fl.write("later");
      }
      EXPECT_EQ(zelvo::testing::read_file(day1), c.before + c.gap + "first\nsecond\n");
      EXPECT_EQ(zelvo::testing::read_file(day2), c.before + c.gap + "after midnight\nlater\n");
    }
  }
}

TEST(FileLogger, AnAppendTornByAFullFileStaysAndNoOtherProcessesBytesAreCut) {
  zelvo::testing::TempDir tmp("fl");
  SettableClock clock{local_time(2024, 3, 10)};
  const std::string day = tmp / "2024-03-10.log";
  zelvo::testing::write_file(day, "earlier run\n");
  {
    FileLogger fl(tmp.path(), clock.fn());
    base::OutputBatch batch;
    fl.write("first");
    base::flush_held_output();
    // Another process appends its line between two appends of this one.
    {
      base::Fd other(::open(day.c_str(), O_WRONLY | O_APPEND));
      // Written through a separate descriptor opened with O_APPEND, as another process would
      // write.
      ASSERT_EQ(::write(other.get(), "other\n", 6), 6);
    }
    fl.write("second line");
    // "sec" lands; file logging is off from then on.
    with_no_room_in_files([] { base::flush_held_output(); }, 12 + 6 + 6 + 3);
    EXPECT_TRUE(fl.disabled());
    // The partial line stays; nothing is cut back, so the other writer's line is intact.
    EXPECT_EQ(zelvo::testing::read_file(day), "earlier run\nfirst\nother\nsec");
  }
  // The next process starts on a line of its own.
  FileLogger next(tmp.path(), clock.fn());
  next.write("next run");
  EXPECT_EQ(zelvo::testing::read_file(day), "earlier run\nfirst\nother\nsec\nnext run\n");
}

TEST(FileLogger, DayFileThatIsADirectoryFailsTheOpen) {
  zelvo::testing::TempDir tmp("fl");
  SettableClock clock{local_time(2024, 3, 10)};
  fs::create_directory(tmp / "2024-03-10.log");
  FileLogger fl(tmp.path(), clock.fn());
  fl.write("lost");
  EXPECT_TRUE(fl.disabled());
  // Opening a directory as the day file fails with EISDIR; the warning names the directory in its
  // first part and the day file in the errno text.
  EXPECT_EQ(fl.startup_warning(), "FileLogger: write to '" + tmp.path() + "' failed " + kDash +
                                      " file logging disabled: [Errno 21] Is a directory: '" + tmp.path() +
                                      "/2024-03-10.log'");
}

}  // namespace
}  // namespace zelvo::logging
