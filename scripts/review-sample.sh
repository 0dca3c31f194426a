#!/usr/bin/env bash
# A full local review on a small sample repository, from a fresh clone:
# set-up, build, then every phase of the verified road. The host assistant's
# part (the reviewer, drift and Vex forks) is played by canned replies from
# examples/sample-review, copied to the files the jobs name.
#
# The review runs with HOME pointed at a scratch directory beside the jobs
# directory, so its day log lands there and not in your ~/.config/zelvo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="${BUILD_DIR:-build}"
build_log="$root/$build/review-sample-build.log"

# Runs one set-up step with its output in the build log; on failure shows
# the log's end.
quietly() {
  if ! "$@" >>"$build_log" 2>&1; then
    echo "failed: $* (last lines of $build_log follow)" >&2
    tail -n 40 "$build_log" >&2
    exit 1
  fi
}

echo "set-up: checking the Debian packages (scripts/setup.sh)"
bash scripts/setup.sh
mkdir -p "$build"
: >"$build_log"
echo "set-up: configuring the build in $build (output in $build_log)"
quietly cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
echo "set-up: building zelvo, desk_review and the skill data (a few minutes on a fresh clone)"
quietly cmake --build "$build" -j"$(nproc)" --target zelvo desk_review zelvo_skill_data
zelvo="$root/$build/bin/zelvo"
sample="$root/examples/sample-review"
export ZELVO_TELEMETRY_OFF=1   # a demo run sends no adoption event

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo_sample_XXXXXX")
repo="$work/repo"
jobs="$work/jobs"
export HOME="$work/home"
mkdir -p "$repo" "$HOME"
echo "set-up: sample repository in $repo"
git -C "$repo" init -q -b main
git -C "$repo" config user.email sample@example.invalid
git -C "$repo" config user.name "Sample"
cp -R "$sample/base/." "$repo/"
git -C "$repo" add -A
git -C "$repo" commit -q -m "Single-item stock look-up"
cp -R "$sample/change/." "$repo/"
cd "$repo"

step() { printf '\n== %s\n' "$*"; }

step "Phase 1: prepare"
"$zelvo" desk-review prepare --jobs-dir "$jobs" --base main --platform github \
  --intent-file "$sample/intent.md"

step "Phase 2: reviewer and drift forks (canned replies)"
jq -r '.agents[] | "\(.agent) \(.output_file)"' "$jobs/manifest.json" |
  while read -r agent output; do
    cp "$sample/replies/$agent.json" "$output"
    echo "$agent -> $output"
  done
if [ -f "$jobs/drift_job.json" ]; then
  drift_output=$(jq -r .output_file "$jobs/drift_job.json")
  cp "$sample/drift_output.json" "$drift_output"
  echo "drift -> $drift_output"
fi

step "Phase 3a: classify and build the Vex jobs"
"$zelvo" desk-review classify-and-build-vex-jobs --jobs-dir "$jobs"

step "Phase 3b: Vex forks (canned verdicts)"
jq -r '.jobs[] | .output_file' "$jobs/vex_jobs/manifest.json" |
  while read -r output; do
    cp "$sample/verdicts/apply.json" "$output"
    echo "apply -> $output"
  done

step "Phase 3c: apply the verdicts and finalise"
"$zelvo" desk-review apply-verdicts-and-finalize --jobs-dir "$jobs" --platform github

printf '\nThe jobs directory is kept at %s\n' "$jobs"
printf 'The day log is in %s (HOME pointed at %s for the review)\n' "$HOME/.config/zelvo/logs" "$HOME"
