// Test entry shared by every unit-test binary: each process starts with a
// fresh, empty home directory and telemetry switched off, before anything
// can log or read per-user files. The signals that end a run have their
// default action, whatever whoever runs the tests ignores: the tests that
// end a child by one see it end the child as it would end a run.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "base/testing.h"

int main(int argc, char** argv) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
  static zelvo::testing::TempDir home("home");
  setenv("HOME", home.path().c_str(), 1);
  setenv("ZELVO_TELEMETRY_OFF", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
