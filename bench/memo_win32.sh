#!/usr/bin/env bash
# The Win32 window's message list at 10^4, 10^5 and 10^6 lines under Xvfb and
# Wine, for each control it could be: the virtual list view the window uses,
# a LISTBOX and a multi-line EDIT (the last two only up to LIMIT lines: at a
# million they take minutes).
#   bench/memo_win32.sh [LIMIT]     (default 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
limit=${1:-100000}
dir=${VENDREL_BUILD_ROOT:-build}/win64-bench

if [ -z "${VENDREL_MEMO_INSIDE:-}" ]; then
  source scripts/packages.sh
  vendrel_need "${VENDREL_CROSS_PACKAGES[@]}" xvfb xauth
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir" -j 8 --target vendrel_memo_win32_bench >/dev/null
  # One X server for every run: Wine's desktop process stays with the first.
  VENDREL_MEMO_INSIDE=1 exec xvfb-run -a -s "-screen 0 800x600x24" "$0" "$limit"
fi

export WINEPREFIX="$(realpath -m "$dir/wine")" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
# No window manager under Xvfb: Wine's own frames, no 2 s wait on hiding.
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1

exe=$(realpath "$dir/window/vendrel_memo_win32_bench.exe")
for lines in 10000 100000 1000000; do
  for control in listview listbox edit; do
    [ "$control" != listview ] && [ "$lines" -gt "$limit" ] && continue
    /usr/lib/wine/wine64 "$exe" "$control" "$lines" </dev/null 2>/dev/null
  done
done
