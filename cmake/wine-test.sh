#!/usr/bin/env bash
# wine-test.sh WINE PROGRAM ARGS...: runs a Windows test program under Wine
# for ctest. Under a full machine's load Wine's server now and then drops a
# client as it starts: the program then ends at once, failing, having
# printed nothing (a test program's first line goes to standard output).
# Such a start, and only such a start, is tried again, twice at most, and
# said so on standard error. What the program prints passes through as it
# comes (a copy of its standard output is kept to see whether it printed
# anything), and so does its exit status.
wine=$1
shift
out=$(mktemp) || exit 125
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  "$wine" "$@" | tee "$out"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 3 ]; then
    exit "$status"
  fi
  echo "wine-test.sh: $1 ended at once with status $status and printed nothing" \
       "(Wine's server dropped it as it started?); trying again" >&2
done
