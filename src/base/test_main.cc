// Test entry shared by every unit-test binary: each process starts with a
// fresh, empty home directory and telemetry switched off, before anything
// can log or read per-user files, and with an allocator that gives freed
// large blocks back. The signals that end a run have their
// default action, whatever whoever runs the tests ignores: the tests that
// end a child by one see it end the child as it would end a run.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "base/testing.h"

int main(int argc, char** argv) {
  // Large blocks are mapped and unmapped one by one, and the heap's free
  // top goes back at once (glibc would keep freed blocks of up to 32 MiB
  // for reuse): what the process holds is what it uses, so that a test that
  // limits its address space to that and some room has that room.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
  static zelvo::testing::TempDir home("home");
  setenv("HOME", home.path().c_str(), 1);
  setenv("ZELVO_TELEMETRY_OFF", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
