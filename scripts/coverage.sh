#!/usr/bin/env bash
# Line and branch coverage of src/ by the whole test suite: builds the `coverage` preset, runs
# every test, writes an HTML report (build-coverage/coverage/index.html, a page per file) and
# prints a summary per folder of src/ (also in build-coverage/coverage/summary.txt). Not in CI,
# and nothing checks the figures. Run it in a network namespace of its own like the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}  # JOBS=4 on a shared machine
ctest_jobs=$(( jobs > 8 ? 8 : (jobs < 2 ? 2 : jobs) ))
out=build-coverage/coverage

cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$jobs"
# Counts from an earlier run would add up with this one's.
find build-coverage -name '*.gcda' -delete
# A failing test still leaves its counts; the report is made either way and the status kept.
status=0
ctest --preset coverage -j "$ctest_jobs" || status=$?

rm -rf "$out"
mkdir -p "$out"
# Branches that only exist for exceptions the code never throws, and those gcc marks
# unreachable, are left out; they say nothing about the tests.
gcovr_options=(--root . --filter 'src/' --object-directory build-coverage
               --exclude-throw-branches --exclude-unreachable-branches -j "$jobs"
               --gcov-ignore-parse-errors)
gcovr "${gcovr_options[@]}" --html-details "$out/index.html" --csv "$out/files.csv" >/dev/null

# One line per folder of src/ (files directly in it), then the whole of src/.
summarise() {
  awk -F, -v whole="$1" 'NR > 1 {
      dir = whole ? "src (all)" : $1
      if (!whole) sub(/\/[^\/]*$/, "", dir)
      lt[dir] += $2; lc[dir] += $3; bt[dir] += $5; bc[dir] += $6
    }
    function pct(c, t) { return t ? sprintf("%5.1f%%", 100 * c / t) : "    -" }
    END {
      for (d in lt) printf "%-34s %6d/%-6d %7s %6d/%-6d %7s\n", d, lc[d], lt[d], pct(lc[d], lt[d]), bc[d], bt[d], pct(bc[d], bt[d])
    }' "$out/files.csv"
}
{
  printf '%-34s %13s %7s %13s %7s\n' folder lines '' branches ''
  summarise 0 | sort
  summarise 1
} | tee "$out/summary.txt"
echo "HTML report: $out/index.html"
exit "$status"
