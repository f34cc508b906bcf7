#!/usr/bin/env bash
# Saves docs/screenshot.png: starts the window under Xvfb, types the two
# folders of a small demo tree, clicks "Copy" and captures the window.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${VENDREL_SCREENSHOT_INSIDE:-}" ]; then
  source scripts/packages.sh
  vendrel_need "${VENDREL_BUILD_PACKAGES[@]}" "${VENDREL_GUI_PACKAGES[@]}" \
    xvfb xauth xdotool imagemagick
  dir=${VENDREL_BUILD_ROOT:-build}/screenshot
  cmake -S . -B "$dir" -DVENDREL_GUI=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target vendrel >/dev/null
  VENDREL_SCREENSHOT_INSIDE=1 VENDREL_EXE="$dir/app/vendrel" \
    exec xvfb-run -a -s "-screen 0 800x480x24" "$0"
fi

# The demo tree: an original with fresh copies, one of them missing.
demo=${TMPDIR:-/tmp}/vendrel-demo
rm -rf "$demo"
mkdir -p "$demo/photos/2009" "$demo/backup"
for name in 2009/beach.jpg 2009/harbour.jpg notes.txt; do
  echo "$name" >"$demo/photos/$name"
done
touch -d '2009-11-18 10:30' "$demo/photos/2009"/* "$demo/photos/notes.txt" "$demo/photos/2009"
cp -r "$demo/photos" "$demo/backup/photos"
rm "$demo/backup/photos/notes.txt"

# The run log goes to the current directory: keep it out of the repository.
exe=$(realpath "$VENDREL_EXE")
(cd "$demo" && exec "$exe") &
app=$!
trap 'kill "$app" 2>/dev/null || true; rm -rf "$demo"' EXIT

window=$(xdotool search --sync --onlyvisible --name '^Vendrel by Karvane')
sleep 1
type_into() {  # X Y TEXT: clicks the field at X,Y and types TEXT
  xdotool mousemove --window "$window" "$1" "$2" click 1
  xdotool type --delay 5 "$3"
}
type_into 150 14 "$demo/backup/photos"  # Edit1: the new files
type_into 150 38 "$demo/photos"         # Edit2: the originals
# "Copy": at W - 140 across, 13 down, 43 x 28, W being the width without a frame.
width=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
xdotool mousemove --window "$window" $((width - 140 + 21)) 27 click 1
sleep 1
mkdir -p docs
import -window "$window" docs/screenshot.png
echo "saved docs/screenshot.png"
