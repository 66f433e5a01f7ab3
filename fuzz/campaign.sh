#!/usr/bin/env bash
# A long fuzzing run of several targets side by side (not part of CI; see fuzz/README.md).
#
# Usage: bash fuzz/campaign.sh TARGET[:JOBS]... [--minutes N] [--runs R] [--jobs J] [--build DIR]
#   TARGET     target names as in fuzz/corpus/ ("all" for every one); :JOBS its processes
#   --minutes  length of the run, default 60
#   --runs     also stop a target once its processes have made R executions together, so that
#              a fast target frees its cores for the others
#   --jobs     processes per target (libFuzzer -jobs), default: the cores (nproc) shared evenly
#   --build    a build of the `fuzz` preset, default build-fuzz
#
# Each target runs as JOBS libFuzzer processes (-jobs) on one working copy of its seeds, each
# taking up what the others add to it; a process that finds something stops and the others go
# on. (Fork mode, -fork, restarts its processes so often that the server target makes a fraction
# of the runs.) At the end each working corpus is
# merged with the seeds into a minimal set that replaces fuzz/corpus/<target>/ (seeds with a name
# of their own, not libFuzzer's SHA-1, are kept beside it), and one line per
# target gives the executions, the coverage reached (edges, features), the corpus size before and
# after, and the findings: the inputs that crashed, broke a property, timed out or ran out of
# memory, kept in <build>/fuzz/campaign/<target>/. Exit status 1 when anything was found.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

minutes=60
runs=
jobs=
build=$root/build-fuzz
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    all) for d in "$here"/corpus/*/; do targets+=("$(basename "$d")"); done; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "usage: $0 TARGET[:JOBS]... [--minutes N] [--runs R] [--jobs J] [--build DIR]" >&2
  exit 2
fi
[[ $minutes =~ ^[0-9]+$ ]] && ((minutes > 0)) || { echo "--minutes needs a whole number" >&2; exit 2; }
[ -z "$runs" ] || { [[ $runs =~ ^[0-9]+$ ]] && ((runs > 0)); } ||
  { echo "--runs needs a whole number" >&2; exit 2; }
if [ -z "$jobs" ]; then
  jobs=$(($(nproc) / ${#targets[@]}))
  ((jobs >= 1)) || jobs=1
fi
declare -A jobsOf
names=()
for entry in "${targets[@]}"; do
  t=${entry%%:*}
  n=$jobs
  [[ $entry == *:* ]] && n=${entry#*:}
  [[ $n =~ ^[0-9]+$ ]] && ((n > 0)) || { echo "bad number of jobs in $entry" >&2; exit 2; }
  jobsOf[$t]=$n
  names+=("$t")
done
targets=("${names[@]}")
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/$t" ] || { echo "$build/fuzz/$t is missing: build the fuzz preset" >&2; exit 2; }
  [ -d "$here/corpus/$t" ] || { echo "no seeds in fuzz/corpus/$t" >&2; exit 2; }
done

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
work=$(mktemp -d /tmp/fuzz-campaign.XXXXXX)
trap 'rm -rf "$work"' EXIT
seconds=$((minutes * 60))
touch "$work/started"
echo "campaign: $(for t in "${targets[@]}"; do printf '%s:%s ' "$t" "${jobsOf[$t]}"; done)for $minutes min${runs:+ or $runs runs a target} (work in $work)"

pids=()
for t in "${targets[@]}"; do
  artifacts="$build/fuzz/campaign/$t"
  mkdir -p "$work/$t/corpus" "$work/$t/run" "$artifacts"
  cp -r "$here/corpus/$t/." "$work/$t/corpus/"
  options=(-jobs="${jobsOf[$t]}" -workers="${jobsOf[$t]}" -max_total_time="$seconds"
           -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/")
  # Each process stops at its share of the runs.
  [ -n "$runs" ] && options+=(-runs=$(((runs + jobsOf[$t] - 1) / jobsOf[$t])))
  # The server target and the JSON readers find more with longer inputs.
  case $t in server_request | json_*) options+=(-max_len=16384) ;; esac
  # The server frees a connection on its own thread after the run has returned, so libFuzzer's
  # leak check after every run whose allocations do not balance ran after nearly all of them and
  # took most of the time: 430 runs a second on one seed, against 3,000 without. Leaks still
  # show at exit.
  [ "$t" = server_request ] && options+=(-detect_leaks=0)
  dict="$here/dict/${t%%_*}.dict"
  [ -f "$dict" ] && options+=(-dict="$dict")
  (cd "$work/$t/run" && exec "$build/fuzz/$t" "${options[@]}" "$work/$t/corpus" \
    >"$work/$t/log" 2>&1) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

found=0
printf '%-20s %14s %8s %9s %17s %9s\n' target executions edges features corpus findings
for t in "${targets[@]}"; do
  # Each process's log (fuzz-N.log) ends with its totals; coverage is the largest reached.
  runs=0 edges=0 features=0
  for log in "$work/$t"/run/fuzz-*.log; do
    [ -f "$log" ] || continue
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ -z "$n" ]; then  # stopped by a finding: its last status line
      n=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
    fi
    runs=$((runs + ${n:-0}))
    last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
    e=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
    f=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$last")
    ((${e:-0} > edges)) && edges=$e
    ((${f:-0} > features)) && features=$f
  done
  before=$(find "$here/corpus/$t" -type f | wc -l)
  merged=$work/$t/merged
  mkdir -p "$merged"
  "$build/fuzz/$t" -merge=1 -timeout=60 -rss_limit_mb=4096 "$merged" "$work/$t/corpus" \
    "$here/corpus/$t" >"$work/$t/merge.log" 2>&1 || echo "$t: merge failed, seeds kept" >&2
  if [ "$(find "$merged" -type f | wc -l)" -gt 0 ]; then
    # A seed under a name of its own (a finding that was fixed) stays, whatever the merge made
    # of it; libFuzzer names the inputs it keeps by their SHA-1.
    named=$work/$t/named
    mkdir -p "$named"
    find "$here/corpus/$t" -maxdepth 1 -type f ! -regex '.*/[0-9a-f]\{40\}' \
      -exec cp {} "$named/" \;
    rm -rf "${here:?}/corpus/$t"
    mkdir -p "$here/corpus/$t"
    cp "$merged"/* "$here/corpus/$t/"
    cp -r "$named/." "$here/corpus/$t/"
  fi
  after=$(find "$here/corpus/$t" -type f | wc -l)
  findings=$(find "$build/fuzz/campaign/$t" -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$work/started" | wc -l)
  found=$((found + findings))
  printf '%-20s %14s %8s %9s %17s %9s\n' "$t" "${runs:-?}" "${edges:-?}" "${features:-?}" \
    "$before -> $after" "$findings"
  if ((findings > 0)); then
    cat "$work/$t"/run/fuzz-*.log |
      grep -E 'property violated|  on: |ERROR: |SUMMARY: |runtime error' | sort | uniq -c |
      sort -rn | head -n 8 | sed 's/^/    /'
  fi
done
((found == 0)) || { echo "findings are in $build/fuzz/campaign/"; exit 1; }
