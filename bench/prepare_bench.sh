#!/usr/bin/env bash
# Times `desk_review prepare` against `git diff` alone on the same large
# change, and reports prepare's peak memory.
#
#   bench/prepare_bench.sh [BUILD_DIR]        (default: build)
#
# For each size in SIZES (numbers of changed files, default "1000 2000") it
# builds a repository whose working tree changes every file: 100 lines per
# file, 25 of them rewritten, so 2,000 files give 50,000 removed and 50,000
# added lines. It then runs git's diff (the same command prepare runs) and
# `desk_review prepare` (into a fresh jobs directory) RUNS times each
# (default 5), takes the fastest run of each, and prints both times, their
# ratio and prepare's maximum resident set size. The aims are a ratio of at
# most 1.2 at 2,000 files and a peak memory that stays far below the size
# of the diff (it follows the largest file's section, not the whole diff).
#
# Not part of the test suite. Needs git, awk and, for the memory figure,
# GNU time at /usr/bin/time.
set -euo pipefail

BUILD_DIR=$(cd "${1:-build}" && pwd)
PROGRAM="$BUILD_DIR/bin/desk_review"
SIZES=${SIZES:-"1000 2000"}
RUNS=${RUNS:-5}
LINES_PER_FILE=100
REWRITE_EVERY=4   # every 4th line rewritten: 25 of 100

[ -x "$PROGRAM" ] || { echo "no desk_review at $PROGRAM; build it first" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelvo_prepare_bench_XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# An installed tree of its own: the program and the skill's data, with four
# stand-in reviewer agents when the build carries no agent definitions.
mkdir -p "$WORK/prefix/bin" "$WORK/prefix/share/zelvo" "$WORK/home"
cp "$PROGRAM" "$WORK/prefix/bin/desk_review"
if [ -d "$BUILD_DIR/share/zelvo/skill" ]; then
  cp -r "$BUILD_DIR/share/zelvo/skill" "$WORK/prefix/share/zelvo/skill"
fi
AGENTS="$WORK/prefix/share/zelvo/skill/_zelvo/agents"
mkdir -p "$AGENTS"
if ! ls "$AGENTS"/*.md >/dev/null 2>&1; then
  for a in leo zara kai maya; do
    printf -- '---\nname: %s\nseverity_default: medium\n---\nYou are %s, a code reviewer.\n' "$a" "$a" >"$AGENTS/$a.md"
  done
fi
RUN="$WORK/prefix/bin/desk_review"

# prepare leaves its temporary copy of the diff behind, by design: keep those
# copies inside the work directory.
mkdir -p "$WORK/tmp"
export TMPDIR="$WORK/tmp" HOME="$WORK/home" ZELVO_TELEMETRY_OFF=1 GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
GIT_DIFF=(git -c core.quotePath=false diff --no-color --no-ext-diff --no-textconv
          --src-prefix=a/ --dst-prefix=b/ --end-of-options main -- .)

now_ns() { date +%s%N; }

# Writes FILES files of LINES_PER_FILE lines under src/; with "changed",
# every REWRITE_EVERY-th line differs.
generate() {
  local files=$1 variant=$2
  awk -v files="$files" -v lines="$LINES_PER_FILE" -v every="$REWRITE_EVERY" -v variant="$variant" 'BEGIN {
    for (f = 0; f < files; f++) {
      path = sprintf("src/pkg%02d/module_%04d.py", f % 20, f)
      for (l = 1; l <= lines; l++) {
        if (variant == "changed" && l % every == 0)
          printf "    value_%d = compute(%d, %d)  # rewritten for the new behaviour\n", l, f, l * 7 > path
        else
          printf "    value_%d = compute(%d, %d)  # original line of module %d\n", l, f, l, f > path
      }
      close(path)
    }
  }'
}

# The fastest of RUNS runs of the command, in milliseconds. Before each run
# (not timed) the jobs directory is removed, as for a fresh review.
fastest_ms() {
  local best=0 start end ms i
  for ((i = 0; i < RUNS; i++)); do
    rm -rf "$WORK/jobs" "$WORK"/tmp/*
    start=$(now_ns)
    "$@" >"$WORK/out" 2>"$WORK/err" || { echo "failed: $*" >&2; cat "$WORK/err" >&2; exit 1; }
    end=$(now_ns)
    ms=$(( (end - start) / 1000000 ))
    if (( i == 0 || ms < best )); then best=$ms; fi
  done
  echo "$best"
}

printf '%-8s %-10s %-10s %-12s %-7s %s\n' files changed git_ms prepare_ms ratio prepare_max_rss_kb
for files in $SIZES; do
  repo="$WORK/repo_$files"
  mkdir -p "$repo"
  cd "$repo"
  git init -q -b main
  mkdir -p $(printf 'src/pkg%02d ' $(seq 0 19))
  generate "$files" original
  git add -A
  git -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false commit -q -m base
  generate "$files" changed
  git add -A

  changed=$("${GIT_DIFF[@]}" | grep -c '^[-+][^-+]' || true)
  git_ms=$(fastest_ms "${GIT_DIFF[@]}")
  prepare_ms=$(fastest_ms "$RUN" prepare --jobs-dir "$WORK/jobs")
  ratio=$(awk -v p="$prepare_ms" -v g="$git_ms" 'BEGIN { if (g == 0) g = 1; printf "%.2f", p / g }')
  rss="n/a"
  if [ -x /usr/bin/time ]; then
    rm -rf "$WORK/jobs"
    /usr/bin/time -f '%M' -o "$WORK/rss" "$RUN" prepare --jobs-dir "$WORK/jobs" >/dev/null
    rss=$(tail -n 1 "$WORK/rss")
  fi
  printf '%-8s %-10s %-10s %-12s %-7s %s\n' "$files" "$changed" "$git_ms" "$prepare_ms" "$ratio" "$rss"
  rm -rf "$WORK"/tmp/* "$WORK/jobs" "$repo"
  cd "$WORK"
done
