#!/usr/bin/env bash
# Set-up, configure, build and run every test.
# Environment: BUILD_DIR (default build), SANITIZE=1 for ASan/UBSan,
# WERROR=1 to treat warnings as errors, UNITY_TESTS=0 to compile each test
# file on its own (by default a test binary's files are compiled together
# in batches, which makes a whole build much quicker).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DZELVO_SANITIZE="${SANITIZE:-0}" -DZELVO_WERROR="${WERROR:-0}" -DZELVO_UNITY_TESTS="${UNITY_TESTS:-1}" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
