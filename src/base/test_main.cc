// Test entry shared by every unit-test binary: each process starts with a
// fresh, empty home directory and telemetry switched off, before anything
// can log or read per-user files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/testing.h"

int main(int argc, char** argv) {
  static zelvo::testing::TempDir home("home");
  setenv("HOME", home.path().c_str(), 1);
  setenv("ZELVO_TELEMETRY_OFF", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
