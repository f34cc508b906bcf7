#!/usr/bin/env bash
# The reliability suite's randomized check over many seeds:
#   scripts/random-check.sh [FIRST-LAST]     (default 1-2000)
# Builds the normal test build if needed and runs vendrel-cli on a random
# pair of trees per seed in each of the four modes, comparing every line,
# record and time with the suite's model. A failure names its seed; rerun it
# alone with scripts/random-check.sh SEED.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
vendrel_need "${VENDREL_BUILD_PACKAGES[@]}" "${VENDREL_TEST_PACKAGES[@]}"
seeds=${1:-1-2000}
dir=${VENDREL_BUILD_ROOT:-build}/native  # ./test native's build
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target vendrel_reliability_tests
VENDREL_RANDOM_SEEDS=$seeds "$dir/tests/vendrel_reliability_tests" \
  --gtest_filter='RandomCheck.*' --gtest_brief=1
