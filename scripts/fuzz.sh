#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ with clang (libFuzzer, ASan, UBSan)
# and runs each one briefly from its seed corpus in fuzz/corpus/<name>,
# as many at once as there are cores.
# Without clang++-19 it says so and does nothing.
# Environment: BUILD_DIR (default build-fuzz), FUZZ_SECONDS per target
# (default 5), FUZZ_TARGETS (default: all, space-separated names such as
# "json argparse").
set -euo pipefail
cd "$(dirname "$0")/.."
cxx="${FUZZ_CXX:-clang++-19}"
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found; skipping the fuzz targets (scripts/setup.sh installs it)" >&2
  exit 0
fi
build="${BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-5}"
targets="${FUZZ_TARGETS:-json reply calculate diff_parser diff_text format fnmatch argparse json_schema}"

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null
names=()
for t in $targets; do names+=("${t}_fuzz"); done
cmake --build "$build" -j"$(nproc)" --target "${names[@]}"

# Every run starts from the committed seeds; what a run adds goes to a
# scratch directory, and a crashing input is kept in the build directory.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" ZELVO_TELEMETRY_OFF=1
if command -v llvm-symbolizer >/dev/null; then export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"; fi
mkdir -p "$HOME"
# One target per core at a time, each for its full time; the results are
# reported in the targets' order once all have ended.
fuzz_one() {
  local t=$1 status=0
  "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=0 -artifact_prefix="$build/crashes/$t/" "$scratch/$t" "fuzz/corpus/$t" \
    2>"$scratch/$t.log" || status=$?
  echo "$status" >"$scratch/$t.status"
}
for t in $targets; do
  mkdir -p "$scratch/$t" "$build/crashes/$t"
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  echo "fuzz: $t for ${seconds}s" >&2
  fuzz_one "$t" &
done
wait
failed=0
for t in $targets; do
  if [ "$(cat "$scratch/$t.status")" != 0 ]; then
    tail -n 60 "$scratch/$t.log" >&2
    echo "fuzz: $t failed; the input is in $build/crashes/$t/" >&2
    failed=1
    continue
  fi
  done_line=$(grep -E '^(Done|#[0-9]+ +DONE)' "$scratch/$t.log" | tail -n 1 || true)
  echo "fuzz: $t: ${done_line:-ended}" >&2
done
exit "$failed"
