#!/usr/bin/env bash
# Saves docs/screenshot.png and docs/screenshot-windows.png, and the same
# windows during the run (docs/screenshot-running.png,
# docs/screenshot-windows-running.png): starts each window under Xvfb (the Qt
# one natively, the Win32 one under Wine), types the two folders of a demo
# tree, clicks "Copy", captures the window while it walks and once it is done,
# then presses Ctrl+Z ("Undo the last run") and captures the list after the
# undo (docs/screenshot-undo.png, docs/screenshot-windows-undo.png).
# Then the question for swapped folders (docs/screenshot-swap.png, the Qt
# window with the folders typed the wrong way round), and the Win32 window
# after a run over names in other scripts and a path longer than 260
# characters (docs/screenshot-windows-names.png).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${VENDREL_SCREENSHOT_INSIDE:-}" ]; then
  source scripts/packages.sh
  vendrel_need "${VENDREL_BUILD_PACKAGES[@]}" "${VENDREL_GUI_PACKAGES[@]}" \
    "${VENDREL_CROSS_PACKAGES[@]}" xvfb xauth xdotool imagemagick
  root=${VENDREL_BUILD_ROOT:-build}
  cmake -S . -B "$root/screenshot" -DVENDREL_GUI=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/screenshot" -j 8 --target vendrel >/dev/null
  cmake -S . -B "$root/screenshot-win64" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/screenshot-win64" -j 8 --target vendrel >/dev/null
  VENDREL_SCREENSHOT_INSIDE=1 VENDREL_EXE="$root/screenshot/app/vendrel" \
    VENDREL_WIN_EXE="$root/screenshot-win64/app/vendrel.exe" \
    WINEPREFIX="$(realpath -m "$root/screenshot-win64/wine")" \
    exec xvfb-run -a -s "-screen 0 800x480x24" "$0"
fi

# The demo tree in FOLDER: an original with fresh copies, one of them
# missing. Its 120 albums, at the window's 20 ms a folder, make the run last
# long enough to be seen going.
make_demo() {
  rm -rf "$1"
  mkdir -p "$1/photos/2009" "$1/backup"
  for name in 2009/beach.jpg 2009/harbour.jpg notes.txt; do
    echo "$name" >"$1/photos/$name"
  done
  for album in $(seq -w 1 120); do
    mkdir "$1/photos/album $album"
    echo "$album" >"$1/photos/album $album/cover.jpg"
  done
  touch -d '2009-11-18 10:30' "$1/photos/2009"/* "$1/photos/notes.txt" "$1/photos/2009"
  # The copy is made plainly after its originals, as copies are: typed the
  # wrong way round, the window asks.
  sleep 1.2
  cp -r "$1/photos" "$1/backup/photos"
  rm "$1/backup/photos/notes.txt"
}

# Fails unless the run gave the copies in FOLDER the originals' write times.
check_repaired() {
  local copy
  for copy in "$1/backup/photos/2009" "$1/backup/photos/2009/beach.jpg"; do
    if [ "$(date -r "$copy" '+%F %R')" != '2009-11-18 10:30' ]; then
      echo "the window did not repair $copy" >&2
      exit 1
    fi
  done
}

# Waits for the window named "Vendrel by Karvane...", types NEW and ORIGINAL
# into its fields and clicks "Copy". Prints the window's id.
run_in_window() {  # NEW ORIGINAL
  local window width
  local height
  window=$(xdotool search --sync --onlyvisible --name '^Vendrel by Karvane' | head -1)
  sleep 1
  read -r width height < <(xdotool getwindowgeometry "$window" |
    sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
  if [ -n "${FRAMED:-}" ]; then  # the frame around the 483 x 176 client area
    ORIGIN_X=$(((width - 483) / 2))
    ORIGIN_Y=$((height - 176 - ORIGIN_X))
  fi
  # The fields' and buttons' places are the client area's; ORIGIN_X and
  # ORIGIN_Y are where it starts in the X window (inside the frame where the
  # window draws one).
  type_into() {  # X Y TEXT: clicks the field at X,Y and types TEXT
    xdotool mousemove --window "$window" $((ORIGIN_X + $1)) $((ORIGIN_Y + $2)) click 1
    xdotool type --delay 5 "$3"
  }
  type_into 150 14 "$1"  # Edit1: the new files
  type_into 150 38 "$2"  # Edit2: the originals
  # "Copy": at W - 140 across, 13 down, 43 x 28; W is the X window's width
  # (the Qt window has no frame here, the Win32 one draws its own).
  xdotool mousemove --window "$window" $((ORIGIN_X + width - 140 + 21)) $((ORIGIN_Y + 27)) click 1
  sleep 1
  echo "$window"
}

# Fails unless the undo gave the copies in FOLDER back the times of the copy.
check_undone() {
  local copy
  for copy in "$1/backup/photos/2009" "$1/backup/photos/2009/beach.jpg"; do
    if [ "$(date -r "$copy" '+%F %R')" = '2009-11-18 10:30' ]; then
      echo "the window did not undo the run on $copy" >&2
      exit 1
    fi
  done
}

# Presses Ctrl+Z in WINDOW ("Copy" has the focus after its click; a key
# sent to a window, not typed, is one that Wine leaves out), waits for the
# undo to end and captures the window into FILE.
undo_in_window() {  # WINDOW FILE
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  xdotool key ctrl+z
  sleep 2
  import -window "$1" "$2"
  echo "saved $2"
}

# Captures WINDOW into RUNNING now, a second after "Copy", and into DONE
# once the run has had time to end (123 folders at 20 ms each).
capture() {  # WINDOW RUNNING DONE
  import -window "$1" "$2"
  echo "saved $2"
  sleep 4
  import -window "$1" "$3"
  echo "saved $3"
}

mkdir -p docs
demo=${TMPDIR:-/tmp}/vendrel-demo
app=
names=
trap 'kill $app 2>/dev/null || true; rm -rf "$demo" "$names"; /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

# Linux: the Qt window. The run log goes to the current directory and the
# journals to a state folder of the demo's: keep both out of the repository
# and out of the user's own.
make_demo "$demo"
export XDG_STATE_HOME=$demo/state
exe=$(realpath "$VENDREL_EXE")
(cd "$demo" && exec "$exe") &
app=$!
ORIGIN_X=0 ORIGIN_Y=0
window=$(run_in_window "$demo/backup/photos" "$demo/photos")
capture "$window" docs/screenshot-running.png docs/screenshot.png
check_repaired "$demo"
undo_in_window "$window" docs/screenshot-undo.png
check_undone "$demo"
kill "$app"
wait "$app" 2>/dev/null || true

# The same window with the folders typed the wrong way round: the originals
# as the new files. It asks before anything changes; Enter answers No.
(cd "$demo" && exec "$exe") &
app=$!
window=$(run_in_window "$demo/photos" "$demo/backup/photos")
import -window root -crop 640x360+80+40 docs/screenshot-swap.png
echo "saved docs/screenshot-swap.png"
xdotool key Return
sleep 0.5
kill "$app"
wait "$app" 2>/dev/null || true

# Windows: the Win32 window under Wine, on the prefix's drive C:. Without a
# window manager Wine draws the frame itself (Managed=N), which also spares
# the 2 s wait of hiding a managed window.
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
# Windows' "MS Sans Serif", which the window is designed in: Wine's own, put
# where Wine looks for a system's fonts.
cp /usr/share/wine/fonts/sserif*.fon "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
rm -rf "$demo"
demo=$WINEPREFIX/drive_c/demo
make_demo "$demo"
exe=$(realpath "$VENDREL_WIN_EXE")
(cd "$demo" && exec /usr/lib/wine/wine64 "$exe" </dev/null >/dev/null 2>&1) &
app=$!
# The X window holds the frame: the client area starts inside its border and
# below the caption.
FRAMED=1
window=$(run_in_window 'C:\demo\backup\photos' 'C:\demo\photos')
capture "$window" docs/screenshot-windows-running.png docs/screenshot-windows.png
check_repaired "$demo"
undo_in_window "$window" docs/screenshot-windows-undo.png
check_undone "$demo"
kill "$app"
wait "$app" 2>/dev/null || true

# Names in other scripts and a path longer than 260 characters: the list
# shows each script in a font that has it, and the long lines shortened in
# the middle, their file names whole.
names=$WINEPREFIX/drive_c/names
rm -rf "$names"
deep="$names/orig"
for level in 1 2 3 4 5 6 7 8 9 10 11; do
  deep="$deep/folder number $level of a deep tree"
done
mkdir -p "$deep"
echo deep >"$deep/beach photo.jpg"
for name in 'Тест 東京.txt' 'Ελληνικά.txt' 'العربية.txt' '😀 smile.jpg'; do
  echo "$name" >"$names/orig/$name"
done
touch -d '2009-11-18 10:30' "$names/orig/"*.*
sleep 1.2
cp -r "$names/orig" "$names/copy"
(cd "$names" && exec /usr/lib/wine/wine64 "$exe" </dev/null >/dev/null 2>&1) &
app=$!
window=$(run_in_window 'C:\names\copy' 'C:\names\orig')
sleep 2
import -window "$window" docs/screenshot-windows-names.png
echo "saved docs/screenshot-windows-names.png"
