#!/usr/bin/env bash
# Phase 3a of a large review under address-space limits: every run ends
# well, or exits 1 with its `[Errno 12] Cannot allocate memory` line; none
# aborts.
#
#   bash bench/memory_sweep.sh
#
# Builds as bench/figures.sh does (bench/common.sh), writes a jobs directory
# whose one reviewer reply holds FINDINGS findings (default 220000, about
# 42 MiB), and runs `desk_review classify-and-build-vex-jobs` on it under
# `ulimit -v` limits from LOW to HIGH MB (default 300 to 500) in steps of
# STEP (default 10), without and with `--nova-output` naming a Nova reply
# of `[]`. One line a run: the limit, the exit code and the last line of
# standard error. Exits 1 when a run ended otherwise (a signal, another
# code, another last line). Not part of the tests; needs python3.
set -euo pipefail
FINDINGS=${FINDINGS:-220000}
LOW=${LOW:-300}
HIGH=${HIGH:-500}
STEP=${STEP:-10}
source "$(dirname "$0")/common.sh"

jobs="$work/jobs"
nova="$work/nova_output.json"
python3 - "$jobs" "$FINDINGS" "$nova" <<'EOF'
import json, os, sys
jobs, n, nova = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(jobs)
reply = os.path.join(jobs, "kai_output.json")
json.dump({"agents": [{"agent": "kai", "output_file": reply}]}, open(os.path.join(jobs, "manifest.json"), "w"))
json.dump({"app.py": "diff --git a/app.py b/app.py\n@@ -1,2 +1,3 @@\n a\n+b\n c\n"},
          open(os.path.join(jobs, "diff_by_file.json"), "w"))
items = [{"file_path": "src/m%d.py" % (i % 500), "line_number": (i // 500) * 10 + 1, "severity": "medium",
          "category": "code-quality", "issue": "Issue %d: reads past the buffer end." % i,
          "suggestion": "Bound the loop by the buffer's length.", "confidence": 0.8} for i in range(n)]
json.dump({"status": "findings", "findings": items}, open(reply, "w"))
open(nova, "w").write("[]")
EOF
echo "reply: $(du -m "$jobs/kai_output.json" | cut -f1) MiB, $FINDINGS findings"

failed=0
for options in "" "--nova-output $nova"; do
  echo "classify-and-build-vex-jobs ${options:-(no Nova reply)}"
  for mb in $(seq "$LOW" "$STEP" "$HIGH"); do
    rc=0
    # shellcheck disable=SC2086  # the options are words
    (ulimit -v $((mb * 1024)); exec "$bin/desk_review" classify-and-build-vex-jobs --jobs-dir "$jobs" $options) \
      >/dev/null 2>"$work/err" || rc=$?
    last=$(tail -n 1 "$work/err")
    printf '%5d MB  exit %3d  %s\n' "$mb" "$rc" "${last:0:160}"
    case "$rc:$last" in
      0:* | "1:OSError: [Errno 12] Cannot allocate memory" | "1:OSError: [Errno 12] Cannot allocate memory: '$jobs/"*) ;;
      *) failed=1 ;;
    esac
  done
done
exit "$failed"
