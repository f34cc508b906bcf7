#!/usr/bin/env bash
# Times vendrel-cli against rsync and a bare system-call walk on a generated
# tree of N files, and checks every run's result.
#
#   bench/compare.sh [--runs R] [N]     the comparison table (N = 100000)
#   bench/compare.sh --memory [N...]    peak memory of vendrel-cli -q at
#                                       several sizes (10^4, 10^5, 10^6)
#
# Each tool is run once untimed to warm the caches, then R times (5 unless
# told), the tools taking turns; before every run the new tree's times are
# reset, and after it every counterpart's access and write times are checked
# against the original's. Trees are kept under build/bench-trees/N for the
# next call (VENDREL_BENCH_TREES moves them; they must be on the file system
# to be measured). Needs root or sudo only to install what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
mode=compare
sizes=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --memory) mode=memory; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "compare.sh: unknown option '$1'" >&2; exit 2 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
if [ ${#sizes[@]} -eq 0 ]; then
  if [ $mode = memory ]; then sizes=(10000 100000 1000000); else sizes=(100000); fi
fi
for n in "${sizes[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: N must be a positive number, not '$n'" >&2; exit 2; }
done
[ "$runs" -ge 5 ] || echo "compare.sh: note: $runs runs (fewer than 5) make a shaky median" >&2

source scripts/packages.sh
vendrel_need g++ make cmake rsync time

build_root=${VENDREL_BUILD_ROOT:-build}
build=$build_root/bench
trees=${VENDREL_BENCH_TREES:-$build_root/bench-trees}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVENDREL_BENCH=ON -DVENDREL_GUI=OFF \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target vendrel-cli vendrel-baseline vendrel-bench-tree >/dev/null
cli=$build/cli/vendrel-cli
baseline=$build/bench/vendrel-baseline
tree_tool=$build/bench/vendrel-bench-tree

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# vendrel-cli -q (only problems and the summary) where this build has it;
# older builds print every line, which then goes to /dev/null.
mkdir "$scratch/a" "$scratch/b"
if "$cli" -q "$scratch/a" "$scratch/b" >/dev/null 2>&1; then
  quiet=(-q) quiet_label="vendrel-cli -q"
else
  quiet=() quiet_label="vendrel-cli >/dev/null (no -q in this build)"
fi

# Makes the trees for N unless a complete pair is there already.
tree_for() {
  local dir=$trees/$1
  if [ ! -f "$dir/seed" ]; then
    rm -rf "$dir"
    mkdir -p "$trees"
    echo "Making the trees for N = $1 in $dir" >&2
    "$tree_tool" make "$dir" "$1" >&2
  fi
  echo "$dir"
}

# run_tool DIR TOOL: one run on DIR's trees with the new tree's times reset
# first; sets `seconds`, `peak_kib` and `check` (the checker's line).
run_tool() {
  local dir=$1 tool=$2 out=/dev/null start end
  local cmd
  case $tool in
    quiet) cmd=("$cli" "${quiet[@]}" "$dir/original" "$dir/new") ;;
    lines) cmd=("$cli" "$dir/original" "$dir/new"); out=$scratch/lines.txt ;;
    rsync) cmd=(rsync -rtU --existing --size-only "$dir/original/" "$dir/new/") ;;
    baseline) cmd=("$baseline" "$dir/original" "$dir/new") ;;
  esac
  "$tree_tool" reset "$dir"
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f %M -o "$scratch/peak" "${cmd[@]}" >"$out" 2>"$scratch/stderr"; then
    echo "compare.sh: ${cmd[*]} failed:" >&2
    cat "$scratch/stderr" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  peak_kib=$(tail -n 1 "$scratch/peak")
  check=$("$tree_tool" check "$dir" || true)
}

entries_of() { grep -o '[0-9]* entries' <<<"$1" | cut -d' ' -f1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
max() { printf '%s\n' "$@" | sort -g | tail -n 1; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

machine() {
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')),"\
       "Linux $(uname -r), $(findmnt -n -o FSTYPE -T "$trees") file system, $(rsync --version | head -n 1 | awk '{ print $1, $3 }')"
}

compare() {
  local n=$1 dir tools=(quiet lines rsync baseline) tool round
  dir=$(tree_for "$n")
  local -A times peaks checks
  for tool in "${tools[@]}"; do run_tool "$dir" "$tool"; done  # warm-up, untimed
  for ((round = 1; round <= runs; round++)); do
    for tool in "${tools[@]}"; do
      run_tool "$dir" "$tool"
      times[$tool]+=" $seconds"
      peaks[$tool]+=" $peak_kib"
      # Keep the first failed check; a passing one only when all passed.
      [[ ${checks[$tool]:-ok} == ok* ]] && checks[$tool]=$check
    done
  done
  local -A med
  for tool in "${tools[@]}"; do med[$tool]=$(median ${times[$tool]}); done
  local -A label=([quiet]="$quiet_label" [lines]="vendrel-cli >FILE (every line)"
                  [rsync]="rsync -rtU --existing --size-only" [baseline]="bench/vendrel-baseline")
  echo
  echo "N = $n files ($(entries_of "${checks[baseline]}") entries), median of $runs runs"
  machine
  echo
  echo "| run | median s | / baseline | rsync / run | peak MiB | times after the run |"
  echo "|---|---:|---:|---:|---:|---|"
  for tool in "${tools[@]}"; do
    local verdict=${checks[$tool]}
    [[ $verdict == ok* ]] && verdict="all equal"
    verdict=${verdict#MISMATCH: * entries; }
    echo "| ${label[$tool]} | ${med[$tool]} | $(ratio "${med[$tool]}" "${med[baseline]}")x |" \
         "$(ratio "${med[rsync]}" "${med[$tool]}")x | $(mib "$(max ${peaks[$tool]})") | $verdict |"
  done
  echo
  target() {  # TEXT MET(1/0)
    if [ "$2" = 1 ]; then echo "  met:    $1"; else echo "  MISSED: $1"; fi
  }
  echo "Targets:"
  target "$quiet_label within 1.2x of the baseline ($(ratio "${med[quiet]}" "${med[baseline]}")x)" \
    "$(awk -v a="${med[quiet]}" -v b="${med[baseline]}" 'BEGIN { print (a <= 1.2 * b) }')"
  target "$quiet_label at least 2x faster than rsync ($(ratio "${med[rsync]}" "${med[quiet]}")x)" \
    "$(awk -v a="${med[quiet]}" -v b="${med[rsync]}" 'BEGIN { print (2 * a <= b) }')"
  target "every line to a file within 1.5x of the baseline ($(ratio "${med[lines]}" "${med[baseline]}")x)" \
    "$(awk -v a="${med[lines]}" -v b="${med[baseline]}" 'BEGIN { print (a <= 1.5 * b) }')"
  echo "Runs (s):"
  for tool in "${tools[@]}"; do echo "  ${label[$tool]}:${times[$tool]}"; done
}

memory() {
  local n dir tool round
  for n in "${sizes[@]}"; do tree_for "$n" >/dev/null; done
  echo
  echo "Peak memory (max of $runs runs, MiB; 16 MiB is the limit at N = 1000000)"
  machine
  echo
  echo "| N | entries | $quiet_label | vendrel-cli >FILE | median s (-q) | times after the run |"
  echo "|---:|---:|---:|---:|---:|---|"
  for n in "${sizes[@]}"; do
    dir=$(tree_for "$n")
    local q_peaks="" l_peaks="" q_times="" verdict=ok entries=""
    for tool in quiet lines; do run_tool "$dir" "$tool"; done
    for ((round = 1; round <= runs; round++)); do
      for tool in quiet lines; do
        run_tool "$dir" "$tool"
        if [ $tool = quiet ]; then q_peaks+=" $peak_kib" q_times+=" $seconds"; else l_peaks+=" $peak_kib"; fi
        [[ $verdict == ok* ]] && verdict=$check
      done
    done
    entries=$(entries_of "$verdict")
    [[ $verdict == ok* ]] && verdict="all equal"
    echo "| $n | $entries | $(mib "$(max $q_peaks)") | $(mib "$(max $l_peaks)") |" \
         "$(median $q_times) | ${verdict#MISMATCH: * entries; } |"
  done
}

if [ $mode = memory ]; then memory; else for n in "${sizes[@]}"; do compare "$n"; done; fi
