#!/usr/bin/env bash
# What one long text costs desk_review: a change of one long line, and a
# finding whose issue is long.
#
#   bash bench/long_text_bench.sh
#
# Builds as bench/figures.sh does (bench/common.sh) and prints three lines:
#
#   prepare      `desk_review prepare` of a change that adds one line of SIZE
#                MiB (default 32) / the same of a change that adds the same
#                bytes in lines of 1 KiB: the stream of git's output costs in
#                step with a line's length                      (goal about 2)
#   apply lines  `desk_review apply-verdicts-and-finalize` of a review whose
#                one finding has an issue of SIZE MiB in lines of 80: its
#                peak memory / the issue's size                  (goal 12)
#   apply line   the same with the issue on one line            (goal 12)
#   value ...    one value of SIZE MiB that is read and shown, not kept: a
#                finding rejected for its long severity (classify), a Nova
#                reply holding a long value beside its list (classify with
#                --nova-output), a verdict of a long unknown word (apply):
#                peak memory / the value's size      (goal about 2: the text
#                                                     and the value read)
#
# The apply lines time apply against `cat` of its snapshot, for scale. The
# review goes the verified road's way: prepare, a reviewer's reply written
# where the manifest says, classify-and-build-vex-jobs, then apply. Times are
# medians of RUNS paired runs (default 3). Not part of the tests; needs
# python3 to write the reply.
set -euo pipefail
RUNS=${RUNS:-3}
SIZE=${SIZE:-32}
source "$(dirname "$0")/common.sh"

# A repository at $1 whose one commit holds app.py.
new_repo() {
  mkdir -p "$1"
  git -C "$1" init -q -b main
  echo 'print("hello")' >"$1/app.py"
  git -C "$1" add -A
  git -C "$1" -c user.name=bench -c user.email=bench@example.invalid -c commit.gpgsign=false commit -q -m base
}

# A repository at $1 whose working tree adds SIZE MiB to one file: one line
# with $2 = 0, else lines of $2 bytes.
make_change() {
  local repo=$1 line=$2
  new_repo "$repo"
  python3 - "$repo/app.py" "$SIZE" "$line" <<'PY'
import sys
path, mib, line = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib << 20
with open(path, "a") as f:
    if line == 0:
        f.write("x" * (size - 1) + "\n")
    else:
        f.write(("x" * (line - 1) + "\n") * (size // line))
PY
  git -C "$repo" add -A
}

# --- prepare: one long line against the same bytes in lines -------------------------

make_change "$work/one_line" 0
make_change "$work/lines" 1024
r=$("$timer" --runs "$RUNS" --fresh "$work/one_line/jobs" --fresh "$work/lines/jobs" --fresh "$work/tmp" \
      -- sh -c 'cd "$1" && exec "$2" prepare --jobs-dir jobs' sh "$work/one_line" "$bin/desk_review" \
      -- sh -c 'cd "$1" && exec "$2" prepare --jobs-dir jobs' sh "$work/lines" "$bin/desk_review")
printf 'prepare      %sx the same bytes in lines of 1 KiB  (%s ms vs %s ms; one line of %s MiB)\n' \
  "$(field ratio "$r")" "$(field cmd_ms "$r")" "$(field ref_ms "$r")" "$SIZE"
rm -rf "$work/one_line" "$work/lines" "$work/tmp"/*

# --- apply: one finding with a long issue --------------------------------------------

# A prepared review of a one-line change, its snapshot holding one finding
# whose issue is SIZE MiB in lines of $2 bytes (0: one line).
make_review() {
  local repo=$1 line=$2
  new_repo "$repo"
  printf 'import os\nprint("hello")\n' >"$repo/app.py"
  (cd "$repo" && "$bin/desk_review" prepare --jobs-dir jobs >/dev/null)
  python3 - "$repo/jobs/kai_output.json" "$SIZE" "$line" <<'PY'
import json, sys
path, mib, line = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib << 20
issue = "x" * size if line == 0 else ("x" * (line - 1) + "\n") * (size // line)
finding = {"file_path": "app.py", "line_number": 1, "severity": "high", "category": "security",
           "issue": issue, "suggestion": "Remove the import.", "confidence": 0.9}
with open(path, "w") as f:
    json.dump({"status": "findings", "findings": [finding]}, f)
PY
  (cd "$repo" && "$bin/desk_review" classify-and-build-vex-jobs --jobs-dir jobs >/dev/null)
}

for shape in lines line; do
  repo="$work/apply_$shape"
  make_review "$repo" "$([ "$shape" = lines ] && echo 80 || echo 0)"
  r=$("$timer" --runs "$RUNS" \
        -- sh -c 'cd "$1" && exec "$2" apply-verdicts-and-finalize --jobs-dir jobs' sh "$repo" "$bin/desk_review" \
        -- cat "$repo/jobs/consolidated_findings_snapshot.json")
  rss_kb=$(field cmd_rss_kb "$r")
  printf 'apply %-6s peak memory %sx the issue  (%s MB for an issue of %s MiB%s; %s ms, cat of the snapshot %s ms)\n' \
    "$shape" "$(ratio "$rss_kb" $((SIZE * 1024)))" "$(ratio "$rss_kb" 1024)" "$SIZE" \
    "$([ "$shape" = lines ] && echo ' in lines of 80' || echo ' on one line')" "$(field cmd_ms "$r")" \
    "$(field ref_ms "$r")"
  rm -rf "$repo"
done

# --- one long value, read and shown but not kept -------------------------------------

repo="$work/values"
new_repo "$repo"
printf 'import os\nprint("hello")\n' >"$repo/app.py"
(cd "$repo" && "$bin/desk_review" prepare --jobs-dir jobs >/dev/null)
python3 - "$repo" "$SIZE" <<'PY'
import json, sys
repo, mib = sys.argv[1], int(sys.argv[2])
long = "x" * (mib << 20)
finding = {"file_path": "app.py", "line_number": 1, "severity": "high", "category": "security",
           "issue": "os is unused", "suggestion": "Remove the import.", "confidence": 0.9,
           "code_replacement": [""], "replacement_line_count": 1}
with open(repo + "/jobs/kai_output.json", "w") as f:
    json.dump({"status": "findings", "findings": [finding]}, f)
with open(repo + "/rejected.json", "w") as f:
    json.dump({"status": "findings", "findings": [dict(finding, severity=long)]}, f)
with open(repo + "/nova.json", "w") as f:
    json.dump({"findings": [], "padding": long}, f)
with open(repo + "/verdict.json", "w") as f:
    json.dump({"verdict": long}, f)
PY

# Peak memory of the command `$2...` in the review, against `cat` of the file $1.
value_peak() {
  local what=$1 file=$2
  shift 2
  r=$("$timer" --runs "$RUNS" -- sh -c 'cd "$1" && shift && exec "$@" >/dev/null' sh "$repo" "$@" -- cat "$file")
  printf 'value %-9s peak memory %sx the value  (%s MB for a value of %s MiB; %s ms)\n' "$what" \
    "$(ratio "$(field cmd_rss_kb "$r")" $((SIZE * 1024)))" "$(ratio "$(field cmd_rss_kb "$r")" 1024)" "$SIZE" \
    "$(field cmd_ms "$r")"
}
cp "$repo/rejected.json" "$repo/jobs/leo_output.json"
value_peak rejected "$repo/rejected.json" "$bin/desk_review" classify-and-build-vex-jobs --jobs-dir jobs
rm "$repo/jobs/leo_output.json"
value_peak nova "$repo/nova.json" "$bin/desk_review" classify-and-build-vex-jobs --jobs-dir jobs \
  --nova-output "$repo/nova.json"
cp "$repo/verdict.json" "$repo/jobs/vex_jobs/vex_verdict_0.json"
value_peak verdict "$repo/verdict.json" "$bin/desk_review" apply-verdicts-and-finalize --jobs-dir jobs
rm -rf "$repo"
