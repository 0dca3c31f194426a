#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace zelvo::base {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// Blocks up to this size come from the heap (glibc's largest setting).
constexpr std::size_t kMmapThreshold = 32 * kMiB;
// The heap's first step: room for a large review's files and what is read
// from them.
constexpr std::size_t kHeapStep = 96 * kMiB;

}  // namespace

void prepare_heap_for_large_inputs() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * kHeapStep));
  ::mallopt(M_TOP_PAD, static_cast<int>(kHeapStep - kMmapThreshold / 2));

  // Grow the heap now, by one block that is freed again at once (no page of
  // it is touched), and let huge pages back the new part.
  char* const before = static_cast<char*>(::sbrk(0));
  // Volatile: a block that is freed unused may otherwise never be asked for.
  void* volatile block = std::malloc(kMmapThreshold / 2);
  char* const after = static_cast<char*>(::sbrk(0));
  std::free(block);
  if (before == reinterpret_cast<char*>(-1) || after <= before) return;  // not a break-based heap
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(before) + page - 1) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(after) & ~(page - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace zelvo::base
