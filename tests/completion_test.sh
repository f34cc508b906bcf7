#!/usr/bin/env bash
# vendrel-cli's bash completion, driven as bash drives it (COMP_WORDS,
# COMP_CWORD, the function that `complete` registered):
#   tests/completion_test.sh COMPLETION-FILE VENDREL-CLI
# VENDREL-CLI's --help gives the options the completion must know.
set -euo pipefail
completion=$(realpath "$1") cli=$(realpath "$2")
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# shellcheck source=/dev/null
source "$completion"
registered=$(complete -p vendrel-cli) || {
  echo "FAIL: $completion registers no completion for vendrel-cli" >&2
  exit 1
}
function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$registered")

# offered WORD...: what the completion offers for the last WORD of the line
# "vendrel-cli WORD...", one per line, sorted. bash gives "--mode=ac" as the
# three words "--mode", "=", "ac", and so do the callers here (and as one
# word where COMP_WORDBREAKS lacks "=").
offered() {
  COMP_WORDS=(vendrel-cli "$@")
  COMP_CWORD=$#
  COMP_LINE="vendrel-cli $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" vendrel-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort; fi
}

# A scratch folder with two folders, a file, and a folder whose name starts
# with a dash.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/photos" "$scratch/backup" "$scratch/-odd"
touch "$scratch/notes.txt"
cd "$scratch"

nl=$'\n'
modes="access creation default modification"
folders="-odd backup photos"
# The line typed, its last word being completed (a trailing space: an empty
# word) | what is offered.
cases=(
  "--mo|--mode"
  "--mode |$modes"
  "-m |$modes"
  "--mode c|creation"
  "--mode =|$modes"
  "--mode = mod|modification"
  "-j 4 --mode a|access"
  "--dry|--dry-run"
  "--check --dry|"
  "-n --ch|"
  "--check --mo|--mode --modify-window"
  "--check --modify-window |"
  "--inc|--include-root"
  "--log |-odd backup notes.txt photos"
  "--log n|notes.txt"
  "--jobs |"
  "--pause |"
  "--modify-window |"
  "--exclude |"
  "|$folders"
  "p|photos"
  "photos |$folders"
  "photos b|backup"
  "photos backup |"
  "--log photos backup |$folders"
  "--log = photos backup |$folders"
  "-q photos --mode creation |$folders"
  "-- -|-odd"
  "photos -- -|-odd"
  "-- photos backup |"
  "-- --a=b |$folders"
  "--save |-odd backup notes.txt photos"
  "--undo n|notes.txt"
  "--jou|--journal"
  "--save times photos |"
  "--save = times photos |"
  "--save=times photos |"
  "--from = times |$folders"
  "--undo journal -- backup |"
  "--journal j photos |$folders"
  "--from times --s|--same-size"
  "--save times --un|"
)
for row in "${cases[@]}"; do
  line=${row%%|*}
  want=$(tr ' ' '\n' <<<"${row#*|}" | sed '/^$/d' | LC_ALL=C sort)
  read -ra words <<<"$line"
  [[ -z $line || $line == *" " ]] && words+=("")
  got=$(offered "${words[@]}")
  [[ $got == "$want" ]] ||
    fail "vendrel-cli $line<TAB>: offered [${got//$nl/ }], want [${want//$nl/ }]"
done

# Every option that --help lists is offered after "--" (--modify-window once
# --check is given), and after one that --help shows with a value ("--log
# FILE") what the value is: file names for a FILE, the modes for a MODE,
# nothing for a number or a pattern.
all_offered=$(offered --; offered --check --)
while read -r option value; do
  grep -qx -- "$option" <<<"$all_offered" || fail "--help lists $option; the completion does not offer it"
  [[ -z $value ]] && continue
  case $value in
    FILE) want=$(printf '%s\n' -odd backup notes.txt photos) ;;
    MODE) want=$(tr ' ' '\n' <<<"$modes") ;;
    *) want= ;;
  esac
  after=$(offered "$option" "")
  [[ $after == "$want" ]] ||
    fail "after $option (which takes $value) it offers [${after//$nl/ }], want [${want//$nl/ }]"
done < <("$cli" --help | sed -n 's/^ \{2,\}\(-[a-z], \)\{0,1\}\(--[a-z-]*\)\( [A-Z]\{1,\}\)\{0,1\}.*/\2\3/p')

if ((failures)); then
  echo "$failures completion case(s) failed" >&2
  exit 1
fi
echo "completion: ${#cases[@]} cases and every option of --help"
