#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite in a release build and under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# a short smoke run of every fuzz target, and the clang-format and clang-tidy checks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh clang libclang-rt-14-dev clang-tidy clang-format libbenchmark-dev

jobs=$(nproc)
ctest_jobs=$(( jobs > 8 ? 8 : (jobs < 2 ? 2 : jobs) ))

run_preset() {
  local preset=$1; shift
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$ctest_jobs" "$@"
}

run_preset default
echo "== lint"
bash scripts/lint.sh build
run_preset debug
run_preset tsan -L concurrency

echo "== fuzz: smoke run"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
if [ -f fuzz/smoke.sh ]; then bash fuzz/smoke.sh build-fuzz; fi
