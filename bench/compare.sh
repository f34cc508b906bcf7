#!/usr/bin/env bash
# Times vendrel-cli against rsync and a bare system-call walk on a generated
# tree of N files, and checks every run's result.
#
#   bench/compare.sh [--runs R] [N...]        the comparison table (N = 100000),
#                                             warm, then cold (as root: the page
#                                             cache dropped before each run)
#   bench/compare.sh --scaling [N...]         vendrel-cli -j J against the bare
#                                             parallel walk with J threads, for
#                                             J = 1, 2, 4, 8 and the cores
#   bench/compare.sh --memory [N...]          peak memory of vendrel-cli at
#                                             several sizes (10^4, 10^5, 10^6)
#   bench/compare.sh --window [N...]          the window's Copy run, offscreen,
#                                             against vendrel-cli (N = 100000)
#   bench/compare.sh --times [N...]           times files: --save against the
#                                             bare walk, --from against a direct
#                                             repair, --journal's cost, --undo
#                                             against a direct repair
#   bench/compare.sh --deep [DEPTH...]        a chain of DEPTH folders (20000 and
#                                             50000), as a mkdir loop makes one:
#                                             vendrel-cli -q at -j 1, 4 and the
#                                             default against the bare walk; the
#                                             median time and the peak memory,
#                                             then --check on the new chain
#   bench/compare.sh --share DELAY [N]        on a slow share (bench/vendrel-slow-
#                                             share: every request waits DELAY,
#                                             e.g. 1ms, 256 served at once, no
#                                             kernel cache): the default jobs,
#                                             -j 1, -j 16..256 and rsync on a tree
#                                             of N files (19000) in small folders,
#                                             and a flat folder of 2,000 files;
#                                             median of 3 unless --runs says, with
#                                             the requests each run made. Needs
#                                             root and /dev/fuse.
#
# Each tool is run once untimed to warm the caches, then R times (5 unless
# told), the tools taking turns (in a cold table the page cache is dropped
# after the reset, before each run); before every run the new tree's times are
# reset, and after it every counterpart's access and write times are checked
# against the original's. Trees are kept under build/bench-trees/N for the
# next call (VENDREL_BENCH_TREES moves them: the file system they are on is
# the one measured). Needs root or sudo only to install what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
mode=compare
sizes=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=${2:-}; runs_given=1; shift 2 ;;
    --memory) mode=memory; shift ;;
    --window) mode=window; shift ;;
    --scaling) mode=scaling; shift ;;
    --times) mode=times; shift ;;
    --deep) mode=deep; shift ;;
    --share) mode=share; share_delay=${2:-}; shift 2 || shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    -*) echo "compare.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: --runs takes a positive number" >&2; exit 2; }
if [ $mode = share ]; then
  [[ ${share_delay:-} =~ ^[0-9.]+(ms|us|s)$|^0$ ]] ||
    { echo "compare.sh: --share takes a delay such as 1ms or 500us, not '${share_delay:-}'" >&2; exit 2; }
  # Every request waits, so runs are long and steady: 3 unless told.
  [ "${runs_given:-0}" = 1 ] || runs=3
  if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
    echo "compare.sh --share: the slow share is a FUSE mount, which needs root and /dev/fuse;" \
         "not measured here" >&2
    exit 0
  fi
fi
if [ ${#sizes[@]} -eq 0 ]; then
  case $mode in
    memory) sizes=(10000 100000 1000000) ;;
    deep) sizes=(20000 50000) ;;
    share) sizes=(19000) ;;
    *) sizes=(100000) ;;
  esac
fi
for n in "${sizes[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: N must be a positive number, not '$n'" >&2; exit 2; }
done
[ "$runs" -ge 5 ] || [ $mode = share ] ||
  echo "compare.sh: note: $runs runs (fewer than 5) make a shaky median" >&2

source scripts/packages.sh
vendrel_need g++ make cmake rsync time

build_root=${VENDREL_BUILD_ROOT:-build}
trees=$(realpath -m "${VENDREL_BENCH_TREES:-$build_root/bench-trees}")
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
build=$build_root/bench
gui_option=OFF
if [ $mode = window ]; then
  if [ ! -f window/Unit1.h ]; then
    echo "compare.sh: this tree has no window yet (window/Unit1.h); nothing to measure" >&2
    exit 1
  fi
  vendrel_need ${VENDREL_GUI_PACKAGES[@]+"${VENDREL_GUI_PACKAGES[@]}"} qt6-base-dev
  build=$build_root/bench-window gui_option=ON
fi
[ $mode = share ] && vendrel_need ${VENDREL_SHARE_BENCH_PACKAGES[@]+"${VENDREL_SHARE_BENCH_PACKAGES[@]}"}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVENDREL_BENCH=ON -DVENDREL_GUI=$gui_option \
  -DBUILD_TESTING=OFF >/dev/null
targets=(vendrel-cli vendrel-baseline vendrel-bench-tree)
[ $mode = window ] && targets+=(vendrel-bench-window)
[ $mode = share ] && targets+=(vendrel-slow-share)
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null
cli=$(realpath "$build/cli/vendrel-cli")
baseline=$(realpath "$build/bench/vendrel-baseline")
tree_tool=$(realpath "$build/bench/vendrel-bench-tree")
window_bench=$(realpath -m "$build/bench/vendrel-bench-window")
slow_share=$(realpath -m "$build/bench/vendrel-slow-share")

scratch=$(mktemp -d)
# The slow share is mounted inside the scratch folder: unmounted before the
# folder goes, and the removal never crosses into another file system.
share_pid=""
end_share() {
  if [ -n "$share_pid" ]; then
    umount "$scratch/share" 2>/dev/null || umount -l "$scratch/share" 2>/dev/null || true
    wait "$share_pid" 2>/dev/null || true
    share_pid=""
  fi
}
trap 'end_share; rm -rf --one-file-system "$scratch"' EXIT
mkdir "$scratch/a" "$scratch/b" "$scratch/window"

# What this build of vendrel-cli offers: -q (only problems and the summary;
# without it every line goes to /dev/null) and --jobs (a parallel walk, on all
# cores by default; then --jobs 1 is measured too, against the one-thread
# baseline).
quiet=() quiet_label="vendrel-cli >/dev/null (no -q in this build)"
if "$cli" -q "$scratch/a" "$scratch/b" >/dev/null 2>&1; then quiet=(-q) quiet_label="vendrel-cli -q"; fi
has_jobs=0
"$cli" --jobs 1 "$scratch/a" "$scratch/b" >/dev/null 2>&1 && has_jobs=1

declare -A label=(
  [quiet]="$quiet_label" [quiet1]="$quiet_label --jobs 1"
  [lines]="vendrel-cli >FILE (every line)" [lines1]="vendrel-cli --jobs 1 >FILE"
  [rsync]="rsync -rtU --existing --size-only" [baseline]="bench/vendrel-baseline"
  [window]="window: Copy clicked to run's end, no pause"
)
if [ $has_jobs = 1 ]; then
  default_jobs=$(( $(nproc) < 16 ? $(nproc) : 16 ))
  label[quiet]+=" ($default_jobs jobs)" label[lines]="vendrel-cli >FILE ($default_jobs jobs, every line)"
  label[pbase]="bench/vendrel-baseline --jobs $default_jobs (bare parallel walk)"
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
# first; sets `seconds` (wall time), `peak_kib`, `check` (the checker's line)
# and `output` (the window benchmark's figures).
run_tool() {
  local dir=$1 tool=$2 out=/dev/null cwd=. start end prepare=0
  local cmd=()
  case $tool in
    quiet) cmd=("$cli" "${quiet[@]}" "$dir/original" "$dir/new") out=$scratch/quiet.txt ;;
    quiet1) cmd=("$cli" "${quiet[@]}" --jobs 1 "$dir/original" "$dir/new") out=$scratch/quiet.txt ;;
    lines) cmd=("$cli" "$dir/original" "$dir/new") out=$scratch/lines.txt ;;
    lines1) cmd=("$cli" --jobs 1 "$dir/original" "$dir/new") out=$scratch/lines.txt ;;
    rsync) cmd=(rsync -rtU --existing --size-only "$dir/original/" "$dir/new/") ;;
    baseline) cmd=("$baseline" "$dir/original" "$dir/new") ;;
    pbase) cmd=("$baseline" --jobs "$default_jobs" "$dir/original" "$dir/new") ;;
    # The scaling table's tools: NAME@J runs with J jobs.
    quiet@*) cmd=("$cli" -q --jobs "${tool#*@}" "$dir/original" "$dir/new") out=$scratch/quiet.txt ;;
    lines@*) cmd=("$cli" --jobs "${tool#*@}" "$dir/original" "$dir/new") out=$scratch/lines.txt ;;
    pbase@*) cmd=("$baseline" --jobs "${tool#*@}" "$dir/original" "$dir/new") ;;
    # Times files: the file saved once before the rounds, the journal anew
    # each run (a journal is never overwritten).
    save) rm -f "$scratch/t2.times"; cmd=("$cli" -q --save "$scratch/t2.times" "$dir/original") ;;
    from1) cmd=("$cli" -q --jobs 1 --from "$scratch/t.times" "$dir/new") ;;
    from) cmd=("$cli" -q --from "$scratch/t.times" "$dir/new") ;;
    journal1) rm -f "$scratch/j"; cmd=("$cli" -q --jobs 1 --journal "$scratch/j" "$dir/original" "$dir/new") ;;
    journal) rm -f "$scratch/j"; cmd=("$cli" -q --journal "$scratch/j" "$dir/original" "$dir/new") ;;
    journal@*) rm -f "$scratch/j"
      cmd=("$cli" -q --jobs "${tool#*@}" --journal "$scratch/j" "$dir/original" "$dir/new") ;;
    # Undo of a journaled run made just before (untimed), on 1 or every job.
    undo1) cmd=("$cli" -q --jobs 1 --undo "$scratch/j" "$dir/new") prepare=1 ;;
    undo) cmd=("$cli" -q --undo "$scratch/j" "$dir/new") prepare=1 ;;
    # In a scratch folder: the Copy run appends to Vendrel.log there.
    window) cmd=("$window_bench" "$dir/original" "$dir/new") out=$scratch/window.txt cwd=$scratch/window ;;
  esac
  "$tree_tool" reset "$dir"
  if [ "$prepare" = 1 ]; then
    # The times before the run, to check the undo against; then the run.
    rm -f "$scratch/j" "$scratch/before.times"
    "$cli" -q --save "$scratch/before.times" "$dir/new" 2>/dev/null
    "$cli" -q --journal "$scratch/j" "$dir/original" "$dir/new" 2>/dev/null
  fi
  [ "$cold" = 1 ] && drop_caches
  start=$EPOCHREALTIME
  if ! (cd "$cwd" && exec /usr/bin/time -f %M -o "$scratch/peak" "${cmd[@]}" >"$out" 2>"$scratch/stderr"); then
    echo "compare.sh: ${cmd[*]} failed:" >&2
    cat "$scratch/stderr" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  peak_kib=$(tail -n 1 "$scratch/peak")
  if [ "$prepare" = 1 ]; then
    check=ok
    "$cli" -q --check --from "$scratch/before.times" "$dir/new" >/dev/null 2>&1 ||
      check="MISMATCH: the times after the undo differ from those before the run"
  else
    check=$("$tree_tool" check "$dir" || true)
  fi
  # Every report of the parallel walk must equal the one-thread walk's: the
  # first report of each kind (quiet or every line) is kept and each later
  # one compared with it.
  case $tool in
    quiet* | lines*)
      [ "$out" = /dev/null ] && return 0
      local kind=${tool%%[1@]*}
      if [ ! -f "$scratch/report.$kind" ]; then
        cp "$out" "$scratch/report.$kind"
      elif ! cmp -s "$out" "$scratch/report.$kind"; then
        [[ " $reports_differ " == *" $tool "* ]] || reports_differ+=" $tool"
      fi
      ;;
  esac
  output=""
  if [ "$tool" = window ]; then output=$(cat "$out"); fi
}

# The page cache, dentries and inodes dropped, so that the next run reads
# the trees from the disk.
cold=0
can_drop_caches() { [ -w /proc/sys/vm/drop_caches ]; }
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# measure DIR TOOL...: a warm-up run of each tool, then `runs` rounds in which
# the tools take turns. Fills times[TOOL], peaks[TOOL] (lists), checks[TOOL]
# (the first failed check, or a passing one) and outputs[TOOL].
declare -A times peaks checks outputs
reports_differ=""  # runs whose report differed from the other walk's
measure() {
  local dir=$1 tool round
  shift
  times=() peaks=() checks=() outputs=()
  rm -f "$scratch"/report.*
  # Cold runs need no warming.
  [ "$cold" = 1 ] || for tool in "$@"; do run_tool "$dir" "$tool"; done
  for ((round = 1; round <= runs; round++)); do
    for tool in "$@"; do
      run_tool "$dir" "$tool"
      times[$tool]+=" $seconds"
      peaks[$tool]+=" $peak_kib"
      outputs[$tool]+="$output"$'\n'
      [[ ${checks[$tool]:-ok} == ok* ]] && checks[$tool]=$check
    done
  done
}

entries_of() { grep -o '[0-9]* entries' <<<"$1" | cut -d' ' -f1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
max() { printf '%s\n' "$@" | sort -g | tail -n 1; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) }'; }  # 1 when A <= B
verdict_of() {  # the checker's line as a table cell
  local v=$1
  [[ $v == ok* ]] && v="all equal"
  echo "${v#MISMATCH: * entries; }"
}
target() {  # TEXT MET(1/0)
  if [ "$2" = 1 ]; then echo "  met:    $1"; else echo "  MISSED: $1"; fi
}
# The figure NAME=VALUE of each line of the window benchmark's output.
figures() { grep -o "$1=[0-9.]*" <<<"$2" | cut -d= -f2; }

machine() {
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')),"\
       "Linux $(uname -r), $(findmnt -n -o FSTYPE -T "$trees") file system, $(rsync --version | head -n 1 | awk '{ print $1, $3 }')"
}

compare() {
  local n=$1 dir tool tools=(quiet lines rsync baseline)
  [ $has_jobs = 1 ] && tools=(quiet quiet1 lines lines1 rsync baseline pbase)
  dir=$(tree_for "$n")
  measure "$dir" "${tools[@]}"
  local -A med
  for tool in "${tools[@]}"; do med[$tool]=$(median ${times[$tool]}); done
  echo
  echo "N = $n files ($(entries_of "${checks[baseline]}") entries), median of $runs runs"
  machine
  echo
  echo "| run | median s | / baseline | rsync / run | peak MiB | times after the run |"
  echo "|---|---:|---:|---:|---:|---|"
  for tool in "${tools[@]}"; do
    echo "| ${label[$tool]} | ${med[$tool]} | $(ratio "${med[$tool]}" "${med[baseline]}")x |" \
         "$(ratio "${med[rsync]}" "${med[$tool]}")x | $(mib "$(max ${peaks[$tool]})") |" \
         "$(verdict_of "${checks[$tool]}") |"
  done
  echo
  echo "Targets:"
  local q
  for q in quiet quiet1; do
    [ -n "${med[$q]:-}" ] || continue
    target "${label[$q]} within 1.2x of the baseline ($(ratio "${med[$q]}" "${med[baseline]}")x)" \
      "$(at_most "${med[$q]}" "$(awk -v b="${med[baseline]}" 'BEGIN { print 1.2 * b }')")"
    target "${label[$q]} at least 2x faster than rsync ($(ratio "${med[rsync]}" "${med[$q]}")x)" \
      "$(at_most "$(awk -v a="${med[$q]}" 'BEGIN { print 2 * a }')" "${med[rsync]}")"
  done
  for q in lines lines1; do
    [ -n "${med[$q]:-}" ] || continue
    target "${label[$q]} within 1.5x of the baseline ($(ratio "${med[$q]}" "${med[baseline]}")x)" \
      "$(at_most "${med[$q]}" "$(awk -v b="${med[baseline]}" 'BEGIN { print 1.5 * b }')")"
  done
  if [ $has_jobs = 1 ]; then
    local cores speedup need
    cores=$(nproc)
    speedup=$(ratio "${med[quiet1]}" "${med[quiet]}")
    if [ "$cores" -ge 8 ]; then need=$(awk -v c="$cores" 'BEGIN { print 0.6 * (c < 8 ? c : 8) }'); else need=1.2; fi
    target "${label[quiet]} at least ${need}x faster than --jobs 1 (${speedup}x)" \
      "$(at_most "$need" "$speedup")"
    if [ "$cores" -ge 8 ]; then
      target "${label[quiet]} at least 5x faster than rsync ($(ratio "${med[rsync]}" "${med[quiet]}")x)" \
        "$(at_most "$(awk -v a="${med[quiet]}" 'BEGIN { print 5 * a }')" "${med[rsync]}")"
    fi
    target "${label[quiet]} within 1.3x of ${label[pbase]} ($(ratio "${med[quiet]}" "${med[pbase]}")x)" \
      "$(at_most "${med[quiet]}" "$(awk -v b="${med[pbase]}" 'BEGIN { print 1.3 * b }')")"
    target "every report of the parallel walk equal to --jobs 1's${reports_differ:+ (differed:$reports_differ)}" \
      "$([ -z "$reports_differ" ] && echo 1 || echo 0)"
  fi
  echo "Runs (s):"
  for tool in "${tools[@]}"; do echo "  ${label[$tool]}:${times[$tool]}"; done
  cold_table "$n" "$dir"
}

# The same tools with the page cache dropped before every run.
cold_table() {
  local n=$1 dir=$2 tool tools=(quiet rsync baseline)
  [ $has_jobs = 1 ] && tools=(quiet quiet1 rsync baseline pbase)
  echo
  if ! can_drop_caches; then
    echo "Cold cache: skipped (the page cache can only be dropped as root: /proc/sys/vm/drop_caches)"
    return 0
  fi
  cold=1
  measure "$dir" "${tools[@]}"
  cold=0
  local -A med
  for tool in "${tools[@]}"; do med[$tool]=$(median ${times[$tool]}); done
  echo "N = $n files, cold cache (page cache, dentries and inodes dropped before each run), median of $runs runs"
  echo
  echo "| run | median s | / baseline | rsync / run | times after the run |"
  echo "|---|---:|---:|---:|---|"
  for tool in "${tools[@]}"; do
    echo "| ${label[$tool]} | ${med[$tool]} | $(ratio "${med[$tool]}" "${med[baseline]}")x |" \
         "$(ratio "${med[rsync]}" "${med[$tool]}")x | $(verdict_of "${checks[$tool]}") |"
  done
  echo "Runs (s):"
  for tool in "${tools[@]}"; do echo "  ${label[$tool]}:${times[$tool]}"; done
}

# vendrel-cli with J jobs against the bare parallel walk with J threads, all
# rows measured in one run, the tools taking turns.
scaling() {
  local n=$1 dir j tools=() counts=(1 2 4 8) cores
  cores=$(nproc)
  [[ " ${counts[*]} " == *" $cores "* ]] || counts+=("$cores")
  for j in "${counts[@]}"; do tools+=("pbase@$j" "quiet@$j" "lines@$j"); done
  dir=$(tree_for "$n")
  reports_differ=""
  measure "$dir" "${tools[@]}"
  echo
  echo "N = $n files ($(entries_of "${checks[pbase@1]}") entries), warm, median of $runs runs"
  machine
  echo
  echo "| jobs | bare parallel walk | ${quiet_label} -j N | ratio | every line to a file | ratio |"
  echo "|---:|---:|---:|---:|---:|---:|"
  local base quiet lines quiet_ok=1 lines_ok=1 worst_quiet=0 worst_lines=0 verdict=ok
  for j in "${counts[@]}"; do
    base=$(median ${times[pbase@$j]}) quiet=$(median ${times[quiet@$j]}) lines=$(median ${times[lines@$j]})
    echo "| $j | $base s | $quiet s | $(ratio "$quiet" "$base")x | $lines s | $(ratio "$lines" "$base")x |"
    [ "$(at_most "$quiet" "$(awk -v b="$base" 'BEGIN { print 1.3 * b }')")" = 1 ] || quiet_ok=0
    [ "$(at_most "$lines" "$(awk -v b="$base" 'BEGIN { print 1.4 * b }')")" = 1 ] || lines_ok=0
    worst_quiet=$(awk -v w="$worst_quiet" -v r="$(ratio "$quiet" "$base")" 'BEGIN { print (r > w ? r : w) }')
    worst_lines=$(awk -v w="$worst_lines" -v r="$(ratio "$lines" "$base")" 'BEGIN { print (r > w ? r : w) }')
    for tool in "pbase@$j" "quiet@$j" "lines@$j"; do
      [[ $verdict == ok* ]] && verdict=${checks[$tool]}
    done
  done
  echo
  echo "Times after the runs: $(verdict_of "$verdict")."
  echo "Targets:"
  target "${quiet_label} -j N within 1.3x of the bare parallel walk at every N (worst ${worst_quiet}x)" "$quiet_ok"
  target "every line to a file within 1.4x at every N (worst ${worst_lines}x)" "$lines_ok"
  target "every report equal to the first one's (--jobs 1)${reports_differ:+ (differed:$reports_differ)}" \
    "$([ -z "$reports_differ" ] && echo 1 || echo 0)"
  echo "Runs (s):"
  for tool in "${tools[@]}"; do echo "  $tool:${times[$tool]}"; done
}

times_files() {
  local n=$1 dir
  dir=$(tree_for "$n")
  # Saved from the original's seeded times, which every check expects.
  "$tree_tool" reset "$dir"
  "$cli" -q --save "$scratch/t.times" "$dir/original" 2>/dev/null
  # The journal also at a few jobs between one and all the cores: its
  # threads take half the cores, so its cost grows as the walk takes more.
  local some=() j
  for j in 4 8; do [ "$j" -lt "$default_jobs" ] && some+=("quiet@$j" "journal@$j"); done
  measure "$dir" baseline save quiet1 from1 quiet from journal1 journal "${some[@]}" undo1 undo
  local -A med peak
  for tool in baseline save quiet1 from1 quiet from journal1 journal "${some[@]}" undo1 undo; do
    med[$tool]=$(median ${times[$tool]}) peak[$tool]=$(mib "$(max ${peaks[$tool]})")
  done
  echo
  echo "N = $n files ($(entries_of "${checks[baseline]}") entries), warm, median of $runs runs;" \
       "times file $(($(stat -c %s "$scratch/t.times") / 1024)) KiB"
  machine
  echo
  echo "| run | median s | against | ratio | peak MiB |"
  echo "|---|---:|---|---:|---:|"
  echo "| --save FILE ORIGINAL | ${med[save]} | bare walk ${med[baseline]} s | $(ratio "${med[save]}" "${med[baseline]}")x | ${peak[save]} |"
  echo "| --from FILE NEW, --jobs 1 | ${med[from1]} | -q --jobs 1 ${med[quiet1]} s | $(ratio "${med[from1]}" "${med[quiet1]}")x | ${peak[from1]} |"
  echo "| --from FILE NEW ($default_jobs jobs) | ${med[from]} | -q ${med[quiet]} s | $(ratio "${med[from]}" "${med[quiet]}")x | ${peak[from]} |"
  echo "| --journal, --jobs 1 | ${med[journal1]} | -q --jobs 1 ${med[quiet1]} s | $(ratio "${med[journal1]}" "${med[quiet1]}")x | ${peak[journal1]} |"
  for j in 4 8; do
    [ -n "${med[journal@$j]:-}" ] || continue
    echo "| --journal, --jobs $j | ${med[journal@$j]} | -q --jobs $j ${med[quiet@$j]} s | $(ratio "${med[journal@$j]}" "${med[quiet@$j]}")x | ${peak[journal@$j]} |"
  done
  echo "| --journal ($default_jobs jobs) | ${med[journal]} | -q ${med[quiet]} s | $(ratio "${med[journal]}" "${med[quiet]}")x | ${peak[journal]} |"
  echo "| --undo, --jobs 1 | ${med[undo1]} | -q --jobs 1 ${med[quiet1]} s | $(ratio "${med[undo1]}" "${med[quiet1]}")x | ${peak[undo1]} |"
  echo "| --undo ($default_jobs jobs) | ${med[undo]} | -q ${med[quiet]} s | $(ratio "${med[undo]}" "${med[quiet]}")x | ${peak[undo]} |"
  echo
  local verdict=ok failed=""
  for tool in save quiet1 from1 quiet from journal1 journal "${some[@]}" undo1 undo; do
    if [[ $verdict == ok* && $tool != save ]]; then
      verdict=${checks[$tool]}
      [[ $verdict == ok* ]] || failed=" ($tool)"
    fi
  done
  echo "Times after the runs that set them (after an undo: as before its run): $(verdict_of "$verdict")$failed."
  echo "Targets:"
  target "--save within 1.3x of the bare walk" \
    "$(at_most "${med[save]}" "$(awk -v b="${med[baseline]}" 'BEGIN { print 1.3 * b }')")"
  for pair in "from1 quiet1" "from quiet"; do
    set -- $pair
    target "--from within 1.3x of the direct repair ($1)" \
      "$(at_most "${med[$1]}" "$(awk -v b="${med[$2]}" 'BEGIN { print 1.3 * b }')")"
  done
  local pairs=("journal1 quiet1")
  for j in 4 8; do [ -n "${med[journal@$j]:-}" ] && pairs+=("journal@$j quiet@$j"); done
  pairs+=("journal quiet")
  for pair in "${pairs[@]}"; do
    set -- $pair
    local most=2
    [ "$1" = journal1 ] && most=1.5
    target "--journal at most ${most}x of the run ($1)" \
      "$(at_most "${med[$1]}" "$(awk -v b="${med[$2]}" -v m="$most" 'BEGIN { print m * b }')")"
  done
  for pair in "undo1 quiet1" "undo quiet"; do
    set -- $pair
    target "--undo within 1.3x of the direct repair of the same entries ($1)" \
      "$(at_most "${med[$1]}" "$(awk -v b="${med[$2]}" 'BEGIN { print 1.3 * b }')")"
  done
}

memory() {
  local n dir tool tools=(quiet lines)
  [ $has_jobs = 1 ] && tools=(quiet quiet1 lines)
  for n in "${sizes[@]}"; do tree_for "$n" >/dev/null; done
  echo
  echo "Peak memory, MiB (the largest of $runs runs; the limit is 16 MiB at N = 1000000)"
  machine
  echo
  local header="| N | entries |" rule="|---:|---:|"
  for tool in "${tools[@]}"; do header+=" ${label[$tool]} |" rule+="---:|"; done
  echo "$header median s (${label[quiet]}) | times after the runs |"
  echo "$rule---:|---|"
  for n in "${sizes[@]}"; do
    dir=$(tree_for "$n")
    measure "$dir" "${tools[@]}"
    local row="| $n | $(entries_of "${checks[quiet]}") |" verdict=${checks[quiet]}
    for tool in "${tools[@]}"; do
      row+=" $(mib "$(max ${peaks[$tool]})") |"
      [[ $verdict == ok* ]] && verdict=${checks[$tool]}
    done
    echo "$row $(median ${times[quiet]}) | $(verdict_of "$verdict") |"
  done
}

window() {
  local n=$1 dir tool tools=(window quiet lines)
  [ $has_jobs = 1 ] && tools=(window quiet quiet1 lines lines1)
  dir=$(tree_for "$n")
  measure "$dir" "${tools[@]}"
  local out=${outputs[window]} click lines pauses
  click=$(median $(figures seconds "$out"))
  lines=$(figures lines "$out" | head -n 1)
  pauses=$(figures pauses_skipped "$out" | head -n 1)
  echo
  echo "N = $n files ($(entries_of "${checks[quiet]}") entries), median of $runs runs; the window offscreen"
  machine
  echo
  echo "Window: the Copy run over the tree took $click s from the click to its end (median; the"\
       "process with Qt's start-up: $(median ${times[window]}) s); Memo1 then held $lines lines;"\
       "$pauses pauses of 20 ms were skipped."
  echo "A folder's line reached Memo1 in median $(median $(figures wait_median_ms "$out")) ms"\
       "after it was made, at worst $(max $(figures wait_max_ms "$out")) ms."
  echo "Peak memory of the window process: $(mib "$(max ${peaks[window]})") MiB (before the run:"\
       "$(mib "$(max $(figures peak_before_kib "$out"))") MiB)."
  echo "First showing of the filled list: $(median $(figures first_paint_ms "$out")) ms;"\
       "scrolling to 200 positions over the whole list: median $(median $(figures scroll_median_ms "$out")) ms,"\
       "slowest $(max $(figures scroll_max_ms "$out")) ms per position."
  echo "Times after the window's runs: $(verdict_of "${checks[window]}")."
  echo
  echo "| vendrel-cli run | median s | window's click / run | peak MiB |"
  echo "|---|---:|---:|---:|"
  for tool in "${tools[@]:1}"; do
    local m
    m=$(median ${times[$tool]})
    echo "| ${label[$tool]} | $m | $(ratio "$click" "$m")x | $(mib "$(max ${peaks[$tool]})") |"
  done
  echo
  echo "Targets:"
  local reference=lines
  [ $has_jobs = 1 ] && reference=lines1
  local m
  m=$(median ${times[$reference]})
  target "the window's run within 1.5x of ${label[$reference]} ($(ratio "$click" "$m")x)" \
    "$(at_most "$click" "$(awk -v b="$m" 'BEGIN { print 1.5 * b }')")"
  local worst
  worst=$(max $(figures wait_max_ms "$out"))
  target "every folder's line in Memo1 within 100 ms of being made (at worst $worst ms)" \
    "$(at_most "$worst" 100)"
}

# --- the slow share -------------------------------------------------------------

# The share's request counts now, as "KIND COUNT" lines: SIGUSR1 makes the
# share write them (the file appears whole, by rename).
share_counts() {
  rm -f "$scratch/counts"
  kill -USR1 "$share_pid"
  local i
  for ((i = 0; i < 500; i++)); do
    [ -f "$scratch/counts" ] && { cat "$scratch/counts"; return 0; }
    sleep 0.01
  done
  echo "compare.sh: the slow share wrote no counts" >&2
  exit 1
}

# Mounts the backing folder at $scratch/share behind a delay of $1.
start_share() {
  mkdir -p "$scratch/share"
  "$slow_share" --delay "$1" --counts "$scratch/counts" "$2" "$scratch/share" \
    2>"$scratch/share.log" &
  share_pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    if findmnt -n "$scratch/share" >/dev/null; then return 0; fi
    kill -0 "$share_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "compare.sh --share: the slow share could not be mounted ($(tr '\n' ' ' <"$scratch/share.log"));" \
       "not measured here" >&2
  share_pid=""
  exit 0
}

# share_run NAME TOOL: one run of TOOL on tree NAME (under the backing folder
# and the share alike) with the new tree's times reset first, through the
# share. Sets `seconds`, `check` and `requests` (the requests it made, as
# "KIND COUNT" lines, FORGETs left out: nobody waits for them).
share_run() {
  local name=$1 tool=$2 dir=$scratch/share/$1 cmd=() before after start end
  case $tool in
    default) cmd=("$cli" -q "$dir/original" "$dir/new") ;;
    j@*) cmd=("$cli" -q --jobs "${tool#j@}" "$dir/original" "$dir/new") ;;
    rsync) cmd=(rsync -rtU --existing --size-only "$dir/original/" "$dir/new/") ;;
  esac
  "$tree_tool" reset "$share_trees/$name"
  before=$(share_counts)
  start=$EPOCHREALTIME
  "${cmd[@]}" >/dev/null 2>"$scratch/run.err" || true
  end=$EPOCHREALTIME
  after=$(share_counts)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  check=$("$tree_tool" check "$share_trees/$name" || true)
  requests=$(join <(sort <<<"$before") <(sort <<<"$after") |
             awk '$1 != "FORGET" && $3 > $2 { print $1, $3 - $2 }')
}

# share_measure NAME TOOL...: `runs` rounds in which the tools take turns.
# Fills times[TOOL], checks[TOOL] and counted[TOOL] (the last run's requests).
declare -A counted
share_measure() {
  local name=$1 tool round
  shift
  for ((round = 1; round <= runs; round++)); do
    for tool in "$@"; do
      share_run "$name" "$tool"
      times[$tool]+=" $seconds"
      counted[$tool]=$requests
      if [[ ${checks[$tool]:-ok} == ok* ]]; then checks[$tool]=$check; fi
    done
  done
}

# Requests per entry of kind KIND (ALL: every kind, OTHER: those without a
# column) in a run's counts.
per_entry() {
  awk -v kind="$2" -v n="$3" '
    kind == "ALL" || $1 == kind || (kind == "OTHER" && $1 !~ /^(LOOKUP|GETATTR|SETATTR|OPENDIR|READDIR|RELEASEDIR)$/) { sum += $2 }
    END { printf "%.2f", sum / n }' <<<"$1"
}

share() {
  local n=$1 delay=$share_delay tree flat tool j
  share_trees=$trees/share
  tree=small-$n flat=flat-2000
  mkdir -p "$share_trees"
  if [ ! -f "$share_trees/$tree/seed" ]; then
    rm -rf "$share_trees/$tree"
    echo "Making the tree of $n files in small folders in $share_trees/$tree" >&2
    "$tree_tool" make-small "$share_trees/$tree" "$n" >&2
  fi
  if [ ! -f "$share_trees/$flat/seed" ]; then
    rm -rf "$share_trees/$flat"
    echo "Making the flat folder of 2000 files in $share_trees/$flat" >&2
    "$tree_tool" make-flat "$share_trees/$flat" 2000 >&2
  fi
  start_share "$delay" "$share_trees"
  local counts=(16 32 64 128 256) tools=(default j@1) entries flat_entries
  for j in "${counts[@]}"; do tools+=("j@$j"); done
  tools+=(rsync)
  times=() checks=() counted=()
  share_measure "$tree" "${tools[@]}"
  entries=$(entries_of "${checks[default]}")
  local -A med
  for tool in "${tools[@]}"; do med[$tool]=$(median ${times[$tool]}); done
  local best=j@${counts[0]}
  for j in "${counts[@]}"; do
    if [ "$(at_most "${med[j@$j]}" "${med[$best]}")" = 1 ]; then best=j@$j; fi
  done
  # The flat folder at the default and at the tree's best job count.
  local flat_tools=(default "$best")
  local -A flat_med flat_counted flat_checks tree_counted tree_checks tree_runs
  for tool in "${tools[@]}"; do
    tree_counted[$tool]=${counted[$tool]} tree_checks[$tool]=${checks[$tool]}
    tree_runs[$tool]=${times[$tool]}
  done
  times=() checks=() counted=()
  share_measure "$flat" "${flat_tools[@]}"
  flat_entries=$(entries_of "${checks[default]}")
  for tool in "${flat_tools[@]}"; do
    flat_med[$tool]=$(median ${times[$tool]}) flat_counted[$tool]=${counted[$tool]}
    flat_checks[$tool]=${checks[$tool]}
  done
  end_share

  local -A name=([default]="\`vendrel-cli -q\` (default jobs)" [rsync]="rsync \`-rtU --existing --size-only\`")
  for j in 1 "${counts[@]}"; do name[j@$j]="\`vendrel-cli -q -j $j\`"; done
  echo
  echo "Slow share: every request waits $delay, up to 256 served at once, nothing cached by the kernel;"
  echo "a tree of $entries entries in small folders, and one flat folder of $flat_entries files; median of $runs runs"
  machine
  echo
  echo "| run | $delay share, median s | speedup | requests per entry | times after the run |"
  echo "|---|---:|---:|---:|---|"
  for tool in "${tools[@]}"; do
    echo "| ${name[$tool]} | ${med[$tool]} | $(ratio "${med[j@1]}" "${med[$tool]}") |" \
         "$(per_entry "${tree_counted[$tool]}" ALL "$entries") | $(verdict_of "${tree_checks[$tool]}") |"
  done
  for tool in "${flat_tools[@]}"; do
    local label=${name[$tool]}
    echo "| flat folder, $label | ${flat_med[$tool]} | | $(per_entry "${flat_counted[$tool]}" ALL "$flat_entries") |" \
         "$(verdict_of "${flat_checks[$tool]}") |"
  done
  echo
  echo "Requests per entry by kind (the last run of each):"
  echo
  echo "| run | LOOKUP | GETATTR | SETATTR | OPENDIR | READDIR | RELEASEDIR | other | all |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  local row kind
  for tool in default j@1 rsync; do
    row="| ${name[$tool]} |"
    for kind in LOOKUP GETATTR SETATTR OPENDIR READDIR RELEASEDIR OTHER ALL; do
      row+=" $(per_entry "${tree_counted[$tool]}" "$kind" "$entries") |"
    done
    echo "$row"
  done
  row="| flat folder, ${name[default]} |"
  for kind in LOOKUP GETATTR SETATTR OPENDIR READDIR RELEASEDIR OTHER ALL; do
    row+=" $(per_entry "${flat_counted[default]}" "$kind" "$flat_entries") |"
  done
  echo "$row"
  echo
  local tree_per flat_per
  tree_per=$(awk -v s="${med[default]}" -v n="$entries" 'BEGIN { printf "%.3f", 1000 * s / n }')
  flat_per=$(awk -v s="${flat_med[default]}" -v n="$flat_entries" 'BEGIN { printf "%.3f", 1000 * s / n }')
  echo "Best job count on the tree: ${best#j@} (${med[$best]} s). Per entry at the default: tree $tree_per ms, flat folder $flat_per ms."
  echo "Targets:"
  target "the default within 1.3x of the best --jobs on the tree ($(ratio "${med[default]}" "${med[$best]}")x)" \
    "$(at_most "${med[default]}" "$(awk -v b="${med[$best]}" 'BEGIN { print 1.3 * b }')")"
  target "the flat folder within 1.5x of the tree's time per entry at the default ($(ratio "$flat_per" "$tree_per")x)" \
    "$(at_most "$flat_per" "$(awk -v b="$tree_per" 'BEGIN { print 1.5 * b }')")"
  local all
  all=$(per_entry "${tree_counted[default]}" ALL "$entries")
  target "at most 4 requests per entry on the tree ($all)" "$(at_most "$all" 4)"
  echo "Runs (s):"
  for tool in "${tools[@]}"; do echo "  ${name[$tool]}:${tree_runs[$tool]}"; done
  for tool in "${flat_tools[@]}"; do echo "  flat folder, ${name[$tool]}:${times[$tool]}"; done
}

# deep DEPTH: two chains of DEPTH folders (made once, kept in the trees'
# folder); each tool once to warm the caches, then `runs` rounds, taking
# turns. The chain's paths are far over PATH_MAX: what tells a run's result
# is its summary, and --check on the new chain afterwards.
deep() {
  local depth=$1 dir=$trees/chain-$1 tool round status
  if [ ! -d "$dir/new" ]; then
    rm -rf "$dir"
    mkdir -p "$trees"
    "$tree_tool" make-chain "$dir" "$depth" >&2
  fi
  local tools=(quiet@1 quiet@4 quiet baseline)
  local -A name=([quiet@1]="vendrel-cli -q --jobs 1" [quiet@4]="vendrel-cli -q --jobs 4"
                 [quiet]="vendrel-cli -q (the default, $default_jobs jobs)"
                 [baseline]="bench/vendrel-baseline (bare walk, one thread)")
  local -A secs=() kib=() said=()
  for ((round = 0; round <= runs; round++)); do
    for tool in "${tools[@]}"; do
      local cmd=("$cli" -q "$dir/original" "$dir/new")
      case $tool in
        quiet@*) cmd=("$cli" -q --jobs "${tool#*@}" "$dir/original" "$dir/new") ;;
        baseline) cmd=("$baseline" "$dir/original" "$dir/new") ;;
      esac
      local start=$EPOCHREALTIME
      status=0
      /usr/bin/time -f %M -o "$scratch/peak" "${cmd[@]}" >/dev/null 2>"$scratch/stderr" || status=$?
      local end=$EPOCHREALTIME
      [ "$round" = 0 ] && continue
      secs[$tool]+=" $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')"
      kib[$tool]+=" $(tail -n 1 "$scratch/peak")"
      said[$tool]="exit $status: $(grep -v -e 'creation times cannot be set' -e '^Command exited' \
        "$scratch/stderr" | tr '\n' ' ' | sed 's/ *$//')"
    done
  done
  echo
  echo "A chain of $depth folders (and its copy), median of $runs runs, peak memory the largest"
  machine
  echo
  echo "| run | median s | peak MiB | what it said |"
  echo "|---|---:|---:|---|"
  for tool in "${tools[@]}"; do
    echo "| ${name[$tool]} | $(median ${secs[$tool]}) | $(mib "$(max ${kib[$tool]})") | ${said[$tool]} |"
  done
  status=0
  "$cli" -q --check "$dir/original" "$dir/new" >/dev/null 2>"$scratch/stderr" || status=$?
  echo "--check after the runs: exit $status, $(grep -v 'creation times' "$scratch/stderr" | tr '\n' ' ')"
}

case $mode in
  deep) for n in "${sizes[@]}"; do deep "$n"; done ;;
  memory) memory ;;
  share) share "${sizes[0]}" ;;
  scaling) for n in "${sizes[@]}"; do scaling "$n"; done ;;
  window) for n in "${sizes[@]}"; do window "$n"; done ;;
  times) for n in "${sizes[@]}"; do times_files "$n"; done ;;
  *) for n in "${sizes[@]}"; do compare "$n"; done ;;
esac
