#!/usr/bin/env bash
# Builds the fuzz harnesses of tests/fuzz with clang and runs them:
#   scripts/fuzz.sh NAME [SECONDS]   one harness (NAME_fuzz.cpp) for SECONDS (default 600)
#   scripts/fuzz.sh all [SECONDS]    every harness for SECONDS each, side by side
#                                    (default 15; ./test fuzz runs this)
# Each starts from its seeds in tests/fuzz/corpus/NAME, which it only reads;
# the inputs it finds worth keeping go to build/fuzz/corpus/NAME, for the
# next run to start from. An input that breaks a harness's property (or
# crashes it) is kept in build/fuzz/artifacts/ and the script fails, naming
# it and the command that runs it again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
vendrel_need "${VENDREL_FUZZ_PACKAGES[@]}"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/fuzz.sh NAME|all [SECONDS]" >&2
  exit 2
fi
mapfile -t harnesses < <(cd tests/fuzz && ls -- *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
if [ "$1" = all ]; then
  names=("${harnesses[@]}")
  seconds=${2:-15}
else
  if [ ! -f "tests/fuzz/$1_fuzz.cpp" ]; then
    echo "fuzz.sh: no harness '$1'; the harnesses are: ${harnesses[*]}" >&2
    exit 2
  fi
  names=("$1")
  seconds=${2:-600}
fi

dir=${VENDREL_BUILD_ROOT:-build}/fuzz
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVENDREL_FUZZ=ON -DVENDREL_WERROR=ON -DVENDREL_GUI=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j "${VENDREL_JOBS:-$(nproc)}" --target vendrel_fuzzers

# run NAME: one harness for $seconds; its output to $dir/logs/NAME.log, one
# line here.
run() {
  local name=$1 log="$dir/logs/$1.log"
  mkdir -p "$dir/corpus/$name" "$dir/artifacts" "$dir/logs"
  # -timeout: an input of a few kilobytes that takes seconds is a fault of
  # its own (a parser slower than linear, or one that hangs).
  if "$dir/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=5 \
       -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "tests/fuzz/corpus/$name" \
       >"$log" 2>&1; then
    echo "  $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1 || true)"
  else
    local input
    input=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    echo "  $name: FAILED; from $log:"
    sed -n '/property broken\|ERROR: /,$p' "$log" | head -25 | sed 's/^/    /'
    [ -n "$input" ] && echo "  the input: $input; again: $dir/tests/fuzz/${name}_fuzz $input"
    return 1
  fi
}

pids=()
for name in "${names[@]}"; do
  run "$name" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit $failed
