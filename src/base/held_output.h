// Output held back and written in large pieces.
//
// Standard output and the day file are written a line at a time by their
// callers. Inside an OutputBatch (the programs open one around a whole
// command) their writers gather the lines in a bounded buffer instead, and
// write it when it is full and wherever the lines must be out: before a
// child process starts, before the process waits on anything (a network
// reply), before anything goes to standard error (so that the two streams
// keep their order), and when the command returns. A crash loses at most
// one buffer of lines. Outside a batch (library calls, tests) every line is
// written at once.
//
// A write that fails is told of at the latest at the next of those points
// that has an effect outside the process (a child started, the adoption
// event, a temporary file kept) and when the command returns: standard
// output's failure then ends the command, the day file's failure shows as
// its warning line.
#pragma once

#include <cstddef>

namespace zelvo::base {

// How much a writer gathers before it writes.
inline constexpr std::size_t kHeldOutputLimit = 64 * 1024;

// Whether an OutputBatch is open: writers may hold lines back.
bool output_batched();

// Opens a batch for its lifetime; batches nest. Closing the outermost one
// writes everything held.
class OutputBatch {
 public:
  OutputBatch();
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;
};

// A writer that may hold lines back. While registered, flush_held_output()
// makes it write them.
class HeldOutput {
 public:
  // Writes what is held. Never throws: a writer keeps its own failure
  // (standard output reports it at its next write or flush).
  virtual void flush_held() noexcept = 0;
  // Tells of a write that failed since the last call as a line of output
  // (which other writers may hold). Nothing by default.
  virtual void announce_failure() {}
  // Writes what is held and throws the error of a write that failed since
  // the last call. Nothing by default.
  virtual void raise_failure() {}

 protected:
  ~HeldOutput() = default;
};

void register_held_output(HeldOutput* writer);
void unregister_held_output(HeldOutput* writer);

// Has every registered writer write what it holds. Called at the points
// named above; cheap when nothing is held.
void flush_held_output() noexcept;

// Has every writer announce a write that failed since the last call (the
// day file's warning line).
void announce_held_failures();

// Has every writer write what it holds, then tell of its failed writes:
// first every announcement (a line, which may land in another writer),
// then every error, which is thrown. Called before anything with an effect
// outside the process and when a command returns.
void flush_held_output_checked();

}  // namespace zelvo::base
