#!/usr/bin/env bash
# Style and static checks over the whole tree: clang-format on every tracked C++ file, then
# clang-tidy (.clang-tidy at the root) on every translation unit of a configured build.
# Usage: scripts/lint.sh [BUILD_DIR]   (default: build, the `default` preset's directory)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

echo "== clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== clang-tidy"
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
"$tidy" -p "$build" -j "$(nproc)" -quiet -extra-arg=-Wno-unknown-warning-option "$PWD/(src|tests|fuzz|bench|peers)/" > "$build/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u
  echo "clang-tidy found problems (all output: $build/clang-tidy.log)"
  exit 1
}
