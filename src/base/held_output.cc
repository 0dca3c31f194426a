#include "base/held_output.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace zelvo::base {
namespace {

struct Registry {
  std::mutex lock;
  std::vector<HeldOutput*> writers;
  std::atomic<int> batches{0};
};

Registry& registry() {
  static Registry* const r = new Registry();  // lives until the process ends
  return *r;
}

}  // namespace

bool output_batched() { return registry().batches.load(std::memory_order_relaxed) > 0; }

OutputBatch::OutputBatch() { ++registry().batches; }

OutputBatch::~OutputBatch() {
  if (--registry().batches > 0) return;
  flush_held_output();
}

void register_held_output(HeldOutput* writer) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.writers.push_back(writer);
}

void unregister_held_output(HeldOutput* writer) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  std::erase(r.writers, writer);
}

void flush_held_output() noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (HeldOutput* writer : r.writers) writer->flush_held();
}

void flush_held_output_checked() {
  flush_held_output();
  std::vector<HeldOutput*> writers;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    writers = r.writers;  // an announcement writes lines, which may flush
  }
  for (HeldOutput* writer : writers) writer->announce_failure();
  for (HeldOutput* writer : writers) writer->raise_failure();
}

}  // namespace zelvo::base
