/*
 * Keeps one process-wide list of writers that hold output back and a count of open batches.
 * Closing the outermost OutputBatch flushes every registered writer. The checked flush writes
 * everything, then has all writers announce their failures, then has each raise its error.
 */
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
  // A nested batch only lowers the count; the one that brings it to zero flushes.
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
  // Runs under the lock, so flush_held must not register or unregister a writer, because the mutex
  // is not recursive.
  for (HeldOutput* writer : r.writers) writer->flush_held();
}

namespace {

std::vector<HeldOutput*> writers_now() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.writers;  // called without the lock: an announcement writes lines
}

}  // namespace

void announce_held_failures() {
  for (HeldOutput* writer : writers_now()) writer->announce_failure();
}

void flush_held_output_checked() {
  flush_held_output();
  announce_held_failures();
  // The first writer that throws ends the walk, so the errors of writers after it wait for a later
  // call.
  for (HeldOutput* writer : writers_now()) writer->raise_failure();
}

}  // namespace zelvo::base
