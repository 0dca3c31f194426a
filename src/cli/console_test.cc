// Standard output held back inside an output batch: when it goes out and how
// a failed write is still reported.
#include "cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/errors.h"
#include "base/held_output.h"
#include "base/testing.h"
#include "base/text.h"

namespace zelvo::cli {
namespace {

// Points file descriptor 1 at `path` for the lifetime of the object.
class StdoutTo {
 public:
  explicit StdoutTo(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(HeldStdout, GoesOutWhenFullAtStandardErrorAndAtTheFlush) {
  zelvo::testing::TempDir tmp("console");
  const std::string out = tmp / "out";
  {
    StdoutTo redirect(out);
    base::OutputBatch batch;
    write_stdout("one\n");
    write_stdout("two\n");
    EXPECT_EQ(zelvo::testing::read_file(out), "");
    write_stderr("");  // standard error comes after what is held
    EXPECT_EQ(zelvo::testing::read_file(out), "one\ntwo\n");

    const std::string big(base::kHeldOutputLimit, 'x');
    write_stdout(big);
    EXPECT_EQ(zelvo::testing::read_file(out).size(), 8 + big.size());

    write_stdout("three\n");
    flush_output();
    EXPECT_EQ(zelvo::testing::read_file(out), "one\ntwo\n" + big + "three\n");
    write_stdout("four\n");
  }
  EXPECT_TRUE(base::ends_with(zelvo::testing::read_file(out), "three\nfour\n"));
}

TEST(HeldStdout, AFailedWriteIsReportedByTheNextWriteOrFlush) {
  StdoutTo redirect("/dev/full");
  base::OutputBatch batch;
  write_stdout("lost\n");
  EXPECT_THROW(
      {
        try {
          flush_output();
        } catch (const base::OSError& e) {
          EXPECT_STREQ(e.what(), "[Errno 28] No space left on device: standard output");
          throw;
        }
      },
      base::OSError);
  EXPECT_NO_THROW(flush_output());  // reported once

  // A flush that cannot throw (before standard error) keeps the failure
  // for the next write.
  write_stdout("lost too\n");
  write_stderr("");
  EXPECT_THROW(write_stdout("next\n"), base::OSError);
}

}  // namespace
}  // namespace zelvo::cli
