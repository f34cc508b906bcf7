#!/usr/bin/env bash
# The parallel scheduler's stress test over many seeds:
#   scripts/stress-check.sh [FIRST-LAST]     (default 1-5000)
# Builds the normal test build if needed and runs the walk on worker threads
# against the in-memory file layer with random delays and tiny bounds, once
# per seed, comparing each report with the one-thread walk's. A run that does
# not end is reported with its seed ("HANG: seed N ...") and fails; so does a
# wait that had to time out to see its work. Rerun one with its seed alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
vendrel_need "${VENDREL_BUILD_PACKAGES[@]}"
seeds=${1:-1-5000}
dir=${VENDREL_BUILD_ROOT:-build}/native  # ./test native's build
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target vendrel_thread_tests
VENDREL_STRESS_SEEDS=$seeds "$dir/tests/vendrel_thread_tests" \
  --gtest_filter='ParallelStressTest.*' --gtest_brief=1
