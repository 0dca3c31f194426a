#include "base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <string>

namespace zelvo::base {
namespace {

// An OSError made from an error number keeps it, whatever its kind; a
// memory failure is told by that number, never by the words of a text.
TEST(OSError, CarriesItsErrorNumber) {
  for (const int err : {ENOENT, EEXIST, EACCES, EPERM, EISDIR, ENOTDIR, ENOMEM, EFBIG}) {
    SCOPED_TRACE(err);
    try {
      throw_os_error(err, "a.json");
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), err);
      EXPECT_EQ(is_memory_failure(e), err == ENOMEM);
    }
  }
  EXPECT_TRUE(is_memory_failure(std::bad_alloc()));
  EXPECT_FALSE(is_memory_failure(OSError("[Errno 12] Cannot allocate memory: 'a.json'")));
  EXPECT_FALSE(is_memory_failure(ValueError("[Errno 12] Cannot allocate memory")));
  EXPECT_EQ(FileNotFoundError("[Errno 2] No such file or directory").error_number(), ENOENT);
}

TEST(OSError, MemoryThatRunsOutNamesThePath) {
  try {
    naming_memory_failure("jobs/nova_output.json", []() -> int { throw std::bad_alloc(); });
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "[Errno 12] Cannot allocate memory: 'jobs/nova_output.json'");
    EXPECT_STREQ(e.kind(), "OSError");
    EXPECT_TRUE(is_memory_failure(e));
  }
}

}  // namespace
}  // namespace zelvo::base
