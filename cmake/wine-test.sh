#!/bin/sh
# wine-test.sh WINE PROGRAM ARGS...: runs a Windows test program under Wine
# for ctest. Under a full machine's load Wine's server now and then drops a
# client as it starts: the program then ends at once, failing, having
# printed nothing at all (a test program prints at least its first line).
# Such a start, and only such a start, is tried again, twice at most, and
# said so on standard error; what the program prints and its exit status
# pass through as they are.
wine=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
attempt=1
while :; do
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -ge 3 ]; then
    break
  fi
  echo "wine-test.sh: $1 ended at once with status $status and printed nothing" \
       "(Wine's server dropped it as it started?); trying again" >&2
  attempt=$((attempt + 1))
done
cat "$out"
cat "$err" >&2
exit "$status"
