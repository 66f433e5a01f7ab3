#!/usr/bin/env bash
# Style and static checks over the whole tree: clang-format on every tracked C++ file, then
# clang-tidy (.clang-tidy at the root) on every translation unit: src/, tests/ and peers/ from a
# configured build, fuzz/ and bench/ from the `fuzz` and `bench` presets, configured here (their
# compile commands are all clang-tidy needs; nothing is built).
# Usage: scripts/lint.sh [BUILD_DIR]   (default: build, the `default` preset's directory)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

echo "== clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== clang-tidy"
cmake --preset fuzz >/dev/null
cmake --preset bench >/dev/null
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
log="$build/clang-tidy.log"
: > "$log"
failed=0
# One run per compile database, each over the sources that database alone builds.
for run in "$build:(src|tests|peers)" "build-fuzz:fuzz" "build-bench:bench"; do
  "$tidy" -p "${run%%:*}" -j "$(nproc)" -quiet -extra-arg=-Wno-unknown-warning-option \
    "$PWD/${run#*:}/" >> "$log" 2>&1 || failed=1
done
if [ "$failed" -ne 0 ]; then
  grep -E 'warning:|error:' "$log" | sort -u
  echo "clang-tidy found problems (all output: $log)"
  exit 1
fi
