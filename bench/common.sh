# What the benchmark scripts share, sourced from bench/: it installs what is
# missing (scripts/setup.sh) and builds desk_review, the skill's data and the
# timer in BUILD_DIR (default build) unless SKIP_BUILD is set; sets `root`,
# `timer` (bench/paired_timer.cc), `bin` (the directory of the desk_review
# to measure: PROGRAM_DIR when another build's, whose skill data must lie
# beside it in ../share/zelvo/skill) and `work` (a fresh directory, removed
# on exit), with HOME, TMPDIR and git's configuration inside it or off; and
# defines `ratio A B` (A / B to two places) and `field NAME LINE` (a
# key=value field of paired_timer's line).
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
build="${BUILD_DIR:-build}"

if [ -z "${SKIP_BUILD:-}" ]; then
  bash scripts/setup.sh
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  fi
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target desk_review zelvo_skill_data paired_timer >/dev/null
fi
timer="$root/$build/bin/paired_timer"
bin=$(cd "${PROGRAM_DIR:-$root/$build/bin}" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
# prepare leaves its temporary copy of the diff behind, by design: keep those
# inside the work directory. No adoption event, no user configuration.
export TMPDIR="$work/tmp" HOME="$work/home" ZELVO_TELEMETRY_OFF=1 GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p; s/^$1=\([^ ]*\).*/\1/p" <<<"$2" | head -n 1; }
