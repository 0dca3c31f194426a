/*
 * Exercises the whole-file helpers of files.h together with the error kinds and texts they throw.
 * Each test makes its own scratch directory through testing::TempDir, writes its fixtures there,
 * and checks the result or the exact exception text. error_text turns a throwing call into a
 * string, so a wrong kind or a missing error shows up as an ordinary EXPECT_EQ mismatch. The tests
 * cover round trips, errno texts, memory failures, UTF-8 checks, the refusal of anything but
 * regular files, bounded reads, NUL bytes in paths, the home and working directories, and the
 * mapping from errno to kind.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"

namespace zelvo::base {
namespace {

// Runs fn and returns the text of an E it throws, "wrong kind: " plus the text for any other
// std::exception, or "no error" when fn returns normally; an exception outside std::exception is
// not caught and fails the test.
template <class E>
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

TEST(Files, ReadWriteRoundTrip) {
  testing::TempDir dir;
  const std::string path = dir / "f.bin";
  // The five leading bytes hold a NUL and a CR LF pair, so the round trip proves the bytes come
  // back unchanged, neither cut at the NUL nor translated, ahead of a long run of 200000 bytes.
  const std::string data = std::string("a\0b\r\n", 5) + std::string(200000, 'x');
  write_file(path, data);
  EXPECT_EQ(read_file(path), data);
  write_file(path, "short");
  EXPECT_EQ(read_file(path), "short");  // replaced, not appended
  // The cap keeps the first 3 bytes of "short".
  EXPECT_EQ(read_file_capped(path, 3), "sho");
  // A missing file gives nothing rather than an exception.
  EXPECT_EQ(read_file_capped(dir / "missing", 3), std::nullopt);
  EXPECT_TRUE(is_regular_file(path));
  EXPECT_FALSE(is_directory(path));
  EXPECT_TRUE(is_directory(dir.path()));
  EXPECT_TRUE(path_exists(dir.path()));
  EXPECT_FALSE(path_exists(dir / "missing"));
}

TEST(Files, ErrorsHavePythonKindsAndTexts) {
  testing::TempDir dir;
  const std::string missing = dir / "it's missing";
  // The name holds an apostrophe, so the path is quoted with double quotes, the way Python's repr
  // quotes such a string; the other paths here get single quotes.
  EXPECT_EQ(error_text<FileNotFoundError>([&] { read_file(missing); }),
            "[Errno 2] No such file or directory: \"" + missing + "\"");
  EXPECT_EQ(error_text<IsADirectoryError>([&] { read_file(dir.path()); }),
            "[Errno 21] Is a directory: '" + dir.path() + "'");
  testing::write_file(dir / "plain", "x");
  // A path that runs through a regular file fails with ENOTDIR (20) and names the whole path as
  // given.
  EXPECT_EQ(error_text<NotADirectoryError>([&] { read_file(dir / "plain/inner"); }),
            "[Errno 20] Not a directory: '" + dir.path() + "/plain/inner'");
  // write_file creates no parent directories, and the error names the file's path, not the first
  // directory that is missing.
  EXPECT_EQ(error_text<FileNotFoundError>([&] { write_file(dir / "no/such/dir", "x"); }),
            "[Errno 2] No such file or directory: '" + dir.path() + "/no/such/dir'");
  if (::geteuid() != 0) {  // root reads everything
    const std::string locked = dir / "locked";
    testing::write_file(locked, "x");
    ::chmod(locked.c_str(), 0);
    // Mode 0 took away every permission, so an unprivileged read fails with EACCES (13).
    EXPECT_EQ(error_text<PermissionError>([&] { read_file(locked); }),
              "[Errno 13] Permission denied: '" + locked + "'");
  }
}

TEST(Files, MemoryThatRunsOutIsNamedAndKnownAsSuch) {
  // What the body throws, as it comes out: its text, and whether it is
  // known for memory that ran out.
  const auto named = [](const std::function<void()>& fn) -> std::pair<std::string, bool> {
    try {
      // Runs fn under the name "big.json", which the error text must carry.
      naming_memory_failure("big.json", fn);
    } catch (const OSError& e) {
      return {e.what(), is_memory_failure(e)};
    }
    return {"no error", false};
  };
  // A std::bad_alloc comes out as an OSError with errno 12 and the name, and it is known as a
  // memory failure.
  EXPECT_EQ(named([] { throw std::bad_alloc(); }),
            std::make_pair(std::string("[Errno 12] Cannot allocate memory: 'big.json'"), true));
  // Other failures pass through as they are, and are no memory failure.
  EXPECT_EQ(named([] { throw_os_error(ENOENT, "big.json"); }),
            std::make_pair(std::string("[Errno 2] No such file or directory: 'big.json'"), false));
  EXPECT_TRUE(is_memory_failure(std::bad_alloc()));
  // An OSError of another errno is no memory failure.
  EXPECT_FALSE(is_memory_failure(OSError("[Errno 120] Unknown error 120: 'x'")));
  // Nor is a ValueError whose text reads like errno 12: the kind counts, not the text alone.
  EXPECT_FALSE(is_memory_failure(ValueError("[Errno 12] Cannot allocate memory")));
}

TEST(Files, TextFilesMustBeUtf8) {
  testing::TempDir dir;
  testing::write_file(dir / "ok", "h\xc3\xa9");
  EXPECT_EQ(read_text_file(dir / "ok"), "h\xc3\xa9");
  struct Case {
    std::string data;
    std::string error;
  };
  // Each expected text gives the offset where the bad sequence starts; a sequence cut short by the
  // end of the data names the span of bytes it covers ("position 1-2").
  const std::vector<Case> cases = {
      {"ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"\xc3(", "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"},
      {"a\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
  };
  for (const Case& c : cases) {
    testing::write_file(dir / "bad", c.data);
    EXPECT_EQ(error_text<DecodeError>([&] { read_text_file(dir / "bad"); }), c.error);
  }
}

TEST(Files, OnlyRegularFilesAreReadOrWritten) {
  testing::Deadline deadline(20);
  testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  // A FIFO with no writer: a blocking read of it would wait for ever, so the read has to be
  // refused before it starts.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::write_file(dir / "plain", "text");
  const std::string fifo_link = dir / "fifo_link";
  const std::string plain_link = dir / "plain_link";
  // fifo_link points at the FIFO and plain_link at the regular file, to check that links are
  // followed for the type check and yet named as given in the error.
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "plain").c_str(), plain_link.c_str()), 0);

  // Nothing writes to the FIFO, and /dev/zero never ends: both are refused
  // before any read, with the path as given (a link is named, not its target).
  for (const std::string& path : {fifo, fifo_link, std::string("/dev/zero"), std::string("/dev/null")}) {
    // Labels any failure inside the loop with the path that caused it.
    SCOPED_TRACE(path);
    EXPECT_EQ(error_text<OSError>([&] { read_file(path); }), "Not a regular file: '" + path + "'");
    EXPECT_EQ(error_text<OSError>([&] { read_text_file(path); }), "Not a regular file: '" + path + "'");
    // The capped read reports each of these paths with nothing instead of throwing.
    EXPECT_EQ(read_file_capped(path, 100), std::nullopt);
  }
  // A link to a regular file is followed and read normally.
  EXPECT_EQ(read_file(plain_link), "text");

  // Writing: without a reader the FIFO cannot even be opened; with one it is
  // opened and refused, and nothing reaches the reader.
  EXPECT_EQ(error_text<OSError>([&] { write_file(fifo, "x"); }),
            "[Errno 6] No such device or address: '" + fifo + "'");
  // O_NONBLOCK lets this reader open without a writer present; holding it open is what lets
  // write_file's own open of the FIFO succeed below.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(error_text<OSError>([&] { write_file(fifo, "x"); }), "Not a regular file: '" + fifo + "'");
  // Opening for append with O_CREAT on the existing FIFO is refused in the same way.
  EXPECT_EQ(error_text<OSError>([&] { ::close(open_regular_file(fifo, O_WRONLY | O_APPEND | O_CREAT, 0666)); }),
            "Not a regular file: '" + fifo + "'");
  char byte;
  // With nothing written and no writer left, a non-blocking read reports end of file (0) rather
  // than a byte.
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);

  const int fd = open_regular_file(dir / "plain", O_RDONLY);
  // The returned descriptor carries FD_CLOEXEC, so it is not inherited across exec.
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fd);
}

// A file larger than the bound is refused, named with the bound, whether
// its size says so at once (a sparse file of 1 TB) or only shows while it
// is read (a file of the system whose size reads 0); the bound itself is
// read whole.
TEST(Files, AReadWithinABoundRefusesALargerFileAndNamesIt) {
  testing::TempDir dir;
  const std::string sparse = dir / "sparse.json";
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate to 1 << 40 bytes makes a sparse file of 1 TiB without writing it, so only its size
  // can show that it is too large.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);
  zelvo::testing::write_file(dir / "ten.txt", "0123456789");
  const std::string tail = ", the most that is read)";
  struct Case {
    std::string path;
    std::uint64_t bound;
    std::string error;  // empty: read whole
  };
  // 64 << 20 is exactly 64 MiB, so the bound reads "64 MiB"; 9 is no whole number of MiB and reads
  // "9 bytes"; a bound equal to the 10-byte size reads the file whole; /proc/self/maps reports
  // size 0 yet holds more than 16 bytes, so only the read itself shows the excess.
  for (const Case& c : std::vector<Case>{
           {sparse, std::uint64_t{64} << 20, "[Errno 27] File too large: '" + sparse + "' (more than 64 MiB" + tail},
           {dir / "ten.txt", 9, "[Errno 27] File too large: '" + dir / "ten.txt" + "' (more than 9 bytes" + tail},
           {dir / "ten.txt", 10, ""},
           {"/proc/self/maps", 16, "[Errno 27] File too large: '/proc/self/maps' (more than 16 bytes" + tail},
       }) {
    SCOPED_TRACE(c.path + " within " + std::to_string(c.bound));
    // An empty expected error marks a case that both readers read whole.
    if (c.error.empty()) {
      EXPECT_EQ(read_file_within(c.path, c.bound), "0123456789");
      EXPECT_EQ(read_text_file_within(c.path, c.bound), "0123456789");
      continue;
    }
    EXPECT_EQ(error_text<OSError>([&] { read_file_within(c.path, c.bound); }), c.error);
    EXPECT_EQ(error_text<OSError>([&] { read_text_file_within(c.path, c.bound); }), c.error);
  }
}

TEST(Files, APathWithANulByteIsRefusedWhole) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "kept");
  // The part before the NUL, dir/a, names an existing file, so a path cut at the NUL would read
  // "kept" instead of failing.
  const std::string path = dir / "a" + std::string(1, '\0') + "b";
  // The NUL is shown escaped as \x00 inside the quoted path.
  const std::string shown = "'" + dir.path() + "/a\\x00b'";
  EXPECT_EQ(error_text<OSError>([&] { read_file(path); }), "Embedded null byte in path: " + shown);
  EXPECT_EQ(error_text<OSError>([&] { write_file(path, "new"); }), "Embedded null byte in path: " + shown);
  EXPECT_EQ(read_file_capped(path, 10), std::nullopt);
  EXPECT_EQ(read_file(dir / "a"), "kept");  // the text before the NUL names another file
  EXPECT_FALSE(path_exists(path));
  EXPECT_FALSE(is_regular_file(path));
  // Even a NUL at the very end makes the check false, though the part before it is an existing
  // directory.
  EXPECT_FALSE(is_directory(dir.path() + std::string(1, '\0')));
}

TEST(Files, HomeAndCurrentDirectory) {
  {
    // Sets HOME for this block only and restores it afterwards.
    testing::ScopedEnv home("HOME", "/some/home");
    EXPECT_EQ(home_dir(), "/some/home");
  }
  {
    // An empty HOME falls back to the password database.
    testing::ScopedEnv home("HOME", "");
    const auto h = home_dir();
    // The password database may have no entry, so only a result that is present is checked.
    if (h) {
      EXPECT_FALSE(h->empty());
    }
  }
  testing::TempDir dir;
  {
    testing::ScopedCwd cwd(dir.path());
    const auto here = current_dir();
    ASSERT_TRUE(here.has_value());
    EXPECT_TRUE(is_directory(*here));
    char real[4096];
    // The scratch directory's path may pass through symbolic links, so current_dir is compared
    // with realpath's resolved form.
    ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(*here, real);
  }
  {
    testing::TempDir gone;
    // The working directory is removed while it is still current, after which current_dir has
    // nothing to give.
    testing::ScopedCwd cwd(gone.path());
    ::rmdir(gone.path().c_str());
    EXPECT_EQ(current_dir(), std::nullopt);
  }
}

TEST(Errors, KindsAndTexts) {
  // KeyError's text is the repr of its key: "it's" holds an apostrophe and so is quoted with
  // double quotes.
  EXPECT_STREQ(KeyError("it's").what(), "\"it's\"");
  EXPECT_EQ(KeyError("k").key(), "k");
  EXPECT_STREQ(KeyError("k").kind(), "KeyError");
  struct Case {
    int err;
    const char* kind;
  };
  // EACCES and EPERM both map to PermissionError; an errno with no kind of its own, such as
  // ENOSPC, stays a plain OSError.
  for (const Case& c : {Case{ENOENT, "FileNotFoundError"}, Case{EEXIST, "FileExistsError"},
                        Case{EACCES, "PermissionError"}, Case{EPERM, "PermissionError"},
                        Case{EISDIR, "IsADirectoryError"}, Case{ENOTDIR, "NotADirectoryError"},
                        Case{ENOSPC, "OSError"}}) {
    try {
      throw_os_error(c.err, "p");
    } catch (const OSError& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      // For each errno, what() is the text that os_error_text builds for the same errno and path.
      EXPECT_EQ(e.what(), os_error_text(c.err, "p"));
    }
  }
  EXPECT_EQ(os_error_text(ENOSPC, "/x"), "[Errno 28] No space left on device: '/x'");
  // NotImplementedError is a RuntimeError, DecodeError a ValueError, as in Python.
  EXPECT_THROW(throw NotImplementedError("x"), RuntimeError);
  EXPECT_THROW(throw DecodeError("x"), ValueError);
}

}  // namespace
}  // namespace zelvo::base
