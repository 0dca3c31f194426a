#!/usr/bin/env bash
# The run-time figures of desk_review, each as a ratio against a reference
# command, from a fresh clone:
#
#   bash bench/figures.sh
#
# It installs what is missing (scripts/setup.sh), builds desk_review and the
# timer in BUILD_DIR (default build), makes a repository whose working tree
# changes 2,000 files (100 lines each, every 4th rewritten: about 16 MB of diff)
# and prints three lines:
#
#   prepare      `desk_review prepare` / the same `git diff` alone, and
#                prepare's peak memory / the size of the diff   (goals 1.2, 6)
#   consolidate  `desk_review consolidate` of 10,000 findings (four replies
#                over the 2,000-file diff map) / python3 merely loading the
#                same JSON files                                  (goal 1.5)
#                python3 is timed as the interpreter's own executable
#                (sys.executable), not through a version manager's shim,
#                whose own start would be counted too; the line names it.
#   help         `desk_review --help` / `git --version`           (goal 2)
#
# With BASELINE_DIR set to the bin directory of another build (the skill's
# data beside it in ../share/zelvo/skill), one more line times consolidate
# against that build's on the same jobs directory, the same replies and the
# same standard output file:
#
#   baseline     `desk_review consolidate` / the baseline's       (goal 1.1
#                against a build from before the listing file)
#
# Times are medians of paired runs (bench/paired_timer.cc): RUNS rounds of
# the large cases (default 5), HELP_RUNS of --help (default 41). Standard
# output goes to a file, as when a host captures it. Not part of the tests.
set -euo pipefail
RUNS=${RUNS:-5}
HELP_RUNS=${HELP_RUNS:-41}
FILES=${FILES:-2000}
FINDINGS=${FINDINGS:-10000}
# The build, the programs, the work directory and the helpers.
source "$(dirname "$0")/common.sh"

# --- the change -------------------------------------------------------------------

repo="$work/repo"
mkdir -p "$repo"
cd "$repo"
git init -q -b main
generate() {
  awk -v files="$FILES" -v variant="$1" 'BEGIN {
    for (f = 0; f < files; f++) {
      dir = sprintf("src/pkg%02d", f % 20)
      if (f < 20) system("mkdir -p " dir)
      path = sprintf("%s/module_%04d.py", dir, f)
      for (l = 1; l <= 100; l++) {
        if (variant == "changed" && l % 4 == 0)
          printf "    value_%d = compute(%d, %d)  # rewritten for the new behaviour\n", l, f, l * 7 > path
        else
          printf "    value_%d = compute(%d, %d)  # original line of module %d\n", l, f, l, f > path
      }
      close(path)
    }
  }'
}
generate original
git add -A
git -c user.name=bench -c user.email=bench@example.invalid -c commit.gpgsign=false commit -q -m base
generate changed
git add -A

# The diff exactly as prepare asks git for it.
git_diff=(git -c core.quotePath=false -c core.fsmonitor=false diff --no-color --no-ext-diff --no-textconv
          --src-prefix=a/ --dst-prefix=b/ --end-of-options main -- .)
diff_bytes=$("${git_diff[@]}" | wc -c)

# --- prepare ----------------------------------------------------------------------

r=$("$timer" --runs "$RUNS" --fresh "$work/jobs" --fresh "$work/tmp" --stdout "$work/out" \
      -- "$bin/desk_review" prepare --jobs-dir "$work/jobs" -- "${git_diff[@]}")
rss_kb=$(field cmd_rss_kb "$r")
printf 'prepare      %sx git diff  (%s ms vs %s ms)  peak memory %sx the diff  (%s MB for %s MB)\n' \
  "$(field ratio "$r")" "$(field cmd_ms "$r")" "$(field ref_ms "$r")" \
  "$(ratio $((rss_kb * 1024)) "$diff_bytes")" "$(ratio "$rss_kb" 1024)" "$(ratio "$diff_bytes" 1048576)"

# --- consolidate ------------------------------------------------------------------

# One prepared jobs directory, then FINDINGS findings spread over the four
# reviewers' replies, each on a rewritten line of a changed file.
rm -rf "$work/jobs" "$work/tmp"/*
"$bin/desk_review" prepare --jobs-dir "$work/jobs" >/dev/null
agents=(kai leo maya zara)
for k in "${!agents[@]}"; do
  awk -v agent="${agents[$k]}" -v k="$k" -v n=$((FINDINGS / ${#agents[@]})) -v files="$FILES" 'BEGIN {
    printf "{\n  \"status\": \"findings\",\n  \"summary\": \"bench\",\n  \"findings\": ["
    for (j = 0; j < n; j++) {
      f = j % files
      line = 4 * (1 + k + 4 * int(j / files))
      printf "%s\n    {\"file_path\": \"src/pkg%02d/module_%04d.py\", \"line_number\": %d, \"severity\": \"medium\", " \
             "\"category\": \"performance\", \"issue\": \"%s: value_%d is computed again on every call\", " \
             "\"suggestion\": \"Compute it once and keep it.\", \"confidence\": 0.8}", \
             (j ? "," : ""), f % 20, f, line, agent, line
    }
    printf "\n  ]\n}\n"
  }' >"$work/jobs/${agents[$k]}_output.json"
done
json_files=("$work/jobs/manifest.json" "$work/jobs/diff_by_file.json")
for a in "${agents[@]}"; do json_files+=("$work/jobs/${a}_output.json"); done

# The interpreter itself: `python3` on PATH may be a shim (pyenv, asdf) that
# starts a shell or another program before the interpreter.
python=$(python3 -c 'import sys; print(sys.executable)')
[ -x "$python" ] || { echo "figures.sh: python3 names no interpreter executable ($python)" >&2; exit 1; }
r=$("$timer" --runs "$RUNS" --stdout "$work/out" \
      -- "$bin/desk_review" consolidate --jobs-dir "$work/jobs" \
      -- "$python" -c 'import json, sys
for p in sys.argv[1:]:
    with open(p, encoding="utf-8") as f:
        json.load(f)' "${json_files[@]}")
printf 'consolidate  %sx python3 loading its JSON  (%s ms vs %s ms; %s findings over %s files; python3 = %s)\n' \
  "$(field ratio "$r")" "$(field cmd_ms "$r")" "$(field ref_ms "$r")" "$FINDINGS" "$FILES" "$python"

if [ -n "${BASELINE_DIR:-}" ]; then
  baseline=$(cd "$BASELINE_DIR" && pwd)
  r=$("$timer" --runs "$RUNS" --stdout "$work/out" \
        -- "$bin/desk_review" consolidate --jobs-dir "$work/jobs" \
        -- "$baseline/desk_review" consolidate --jobs-dir "$work/jobs")
  printf 'baseline     %sx the consolidate of %s  (%s ms vs %s ms; %s MB of standard output)\n' \
    "$(field ratio "$r")" "$baseline" "$(field cmd_ms "$r")" "$(field ref_ms "$r")" \
    "$(ratio "$(wc -c <"$work/out")" 1048576)"
fi

# --- start-up ---------------------------------------------------------------------

r=$("$timer" --runs "$HELP_RUNS" --stdout "$work/out" -- "$bin/desk_review" --help -- git --version)
printf 'help         %sx git --version  (%s ms vs %s ms)\n' "$(field ratio "$r")" "$(field cmd_ms "$r")" \
  "$(field ref_ms "$r")"
