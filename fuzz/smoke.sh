#!/usr/bin/env bash
# Runs every fuzz target briefly over its seed corpus and fails on the first crash or broken
# property. Usage: bash fuzz/smoke.sh BUILD_DIR  (a build of the `fuzz` preset, e.g. build-fuzz)
#
# Each target gets a fixed number of runs (SMOKE_RUNS, default 20000) from a fixed seed, over a
# temporary copy of fuzz/corpus/<target>/ so that the seeds in the tree are never touched. A
# target that has not finished its runs after SMOKE_SECONDS (default 40) is stopped and counts
# as passed with the runs it made, which keeps the whole run within a few minutes on 2 cores.
# Inputs that fail are kept in BUILD_DIR/fuzz/artifacts/.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
runs=${SMOKE_RUNS:-20000}
seconds=${SMOKE_SECONDS:-40}
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d /tmp/fuzz-smoke.XXXXXX)
trap 'rm -rf "$work"' EXIT

# UBSan only reports by default; a finding must stop the run like any other crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}

failed=()
for seeds in "$here"/corpus/*/; do
  target=$(basename "$seeds")
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "$target: FAILED, $binary was not built"
    failed+=("$target")
    continue
  fi
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp -r "$seeds". "$corpus"
  options=(-runs="$runs" -seed=1 -max_total_time="$seconds" -timeout=60 -print_final_stats=1
           -artifact_prefix="$artifacts/$target-")
  dict="$here/dict/${target%%_*}.dict"
  [ -f "$dict" ] && options+=(-dict="$dict")
  # Its connections end on the server's thread, after the run: see campaign.sh.
  [ "$target" = server_request ] && options+=(-detect_leaks=0)
  log="$work/$target.log"
  if "$binary" "${options[@]}" "$corpus" >"$log" 2>&1; then
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "$target: survived ${done_runs:-?} runs ($(ls "$corpus" | wc -l) inputs in the corpus)"
  else
    echo "$target: FAILED"
    grep -E 'property violated|  on: |ERROR: |SUMMARY: |runtime error|Test unit written' "$log" |
      head -n 12 | sed 's/^/    /'
    failed+=("$target")
  fi
done

total=$(find "$here"/corpus -mindepth 1 -maxdepth 1 -type d | wc -l)
echo "fuzz: $((total - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed targets: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
