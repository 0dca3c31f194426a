#include "base/heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace zelvo::base {
namespace {

// The VmFlags of the mapping of this process that holds `address`.
std::string vm_flags_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long from = 0;
    unsigned long long to = 0;
    // A mapping's first line: "from-to perms offset dev inode [path]".
    if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
      inside = at >= from && at < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

TEST(Heap, LargeBlocksComeFromTheGrownHeapThatMayUseHugePages) {
  char* const before = static_cast<char*>(::sbrk(0));
  prepare_heap_for_large_inputs();
  char* const after = static_cast<char*>(::sbrk(0));
  if (after <= before) GTEST_SKIP() << "this allocator keeps no break-based heap (a sanitizer's)";

  // A block of 20 MB lies in the heap (mostly in the part it grew by), not
  // in a mapping of its own that would be faulted in anew and given back
  // when freed.
  const std::size_t size = 20 * 1024 * 1024;
  auto block = std::make_unique<char[]>(size);
  char* const middle = block.get() + size / 2;
  EXPECT_GE(middle, before);
  EXPECT_LE(block.get() + size, after);

  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream mode;
  mode << thp.rdbuf();
  if (!thp || mode.str().find("[never]") != std::string::npos) GTEST_SKIP() << "no huge pages here";
  EXPECT_NE(vm_flags_at(middle).find(" hg"), std::string::npos) << vm_flags_at(middle);
}

}  // namespace
}  // namespace zelvo::base
