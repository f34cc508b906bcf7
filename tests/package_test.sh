#!/usr/bin/env bash
# Looks into what scripts/package.sh made in dist/:
#   - the .deb: lintian finds no error; it holds exactly the files a user
#     needs; apt would install it here; unpacked into a scratch root, its vendrel-cli repairs a tree, its
#     window starts, its man pages render and its bash completion works;
#   - the Windows zip: exactly the executables of the cross build and a CR LF
#     README.txt; every .exe needs only DLLs that Windows itself has, carries
#     the version record, and runs under Wine (vendrel-cli.exe: --version and
#     a repair; the window: it starts and keeps running);
#   - SHA256SUMS matches both; every name and --version shows the project's
#     version.
# Run after scripts/package.sh, from the repository root or anywhere. Every
# check runs even after one fails (no -e); each failure is printed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/packages.sh
vendrel_need "${VENDREL_PACKAGE_PACKAGES[@]}" "${VENDREL_CROSS_PACKAGES[@]}"

build=$(realpath -m "${VENDREL_BUILD_ROOT:-build}/package")
[ -f "$build/deb/CMakeCache.txt" ] && [ -f "$build/win64/CMakeCache.txt" ] || {
  echo "package_test.sh: no package builds in $build; run scripts/package.sh first" >&2
  exit 1
}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
scratch=$(mktemp -d)
export WINEPREFIX=$build/wine WINEDEBUG=-all
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$scratch"' EXIT

cache_value() {  # NAME: the value of NAME in the Debian package build's cache
  sed -n "s/^$1:[A-Z]*=//p" "$build/deb/CMakeCache.txt"
}
project_version=$(cache_value CMAKE_PROJECT_VERSION)  # 1.0.0.0
package_version=$(cache_value VENDREL_PACKAGE_VERSION)  # 1.0.0
[[ $project_version == "$package_version".* ]] ||
  fail "package version $package_version is not the project's $project_version without its fourth part"
deb_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)  # 1.0.0-1
[[ $deb_version == "$package_version"-* ]] ||
  fail "packaging/debian/changelog is at $deb_version, the project at $package_version"
deb=dist/vendrel_${deb_version}_$(dpkg --print-architecture).deb
zip=dist/vendrel-${package_version}-win64.zip

# make_tree DIR: an original tree (DIR/orig) with fractional times, a copy of
# it (DIR/copy) whose times are all new, and a file of the original that the
# copy lacks.
make_tree() {
  mkdir -p "$1/orig/photos/2009" "$1/orig/empty"
  echo beach >"$1/orig/photos/2009/beach.jpg"
  echo notes >"$1/orig/notes.txt"
  cp -r "$1/orig" "$1/copy"
  echo late >"$1/orig/photos/late.txt"
  local entry
  for entry in photos/2009/beach.jpg notes.txt photos/2009 photos empty; do
    touch -m -d "2009-11-18 10:15:00.123456700" "$1/orig/$entry"
    touch -a -d "2010-01-02 03:04:05.987654300" "$1/orig/$entry"
  done
}

# same_times DIR WHO: every entry of the copy has the write time of its
# original, every file its access time too (listing an original folder may
# move its access time where it is not opened with O_NOATIME, as under Wine).
same_times() {
  local entry want got format
  for entry in photos/2009/beach.jpg notes.txt photos/2009 photos empty; do
    format='%y %x'
    [ -d "$1/orig/$entry" ] && format='%y'
    want=$(stat -c "$format" "$1/orig/$entry")
    got=$(stat -c "$format" "$1/copy/$entry")
    [[ $got == "$want" ]] || fail "$2: $entry has times $got, its original $want"
  done
}

check_sums() {
  (cd dist && sha256sum --quiet -c SHA256SUMS) || fail "dist/SHA256SUMS does not match"
  local listed
  listed=$(awk '{ print $2 }' dist/SHA256SUMS | LC_ALL=C sort | tr '\n' ' ')
  [[ $listed == "$(basename "$zip") $(basename "$deb") " ]] ||
    fail "dist/SHA256SUMS lists $listed"
}

check_deb() {
  [ -f "$deb" ] || {
    fail "no $deb (dist/ holds: $(ls dist | tr '\n' ' '))"
    return
  }
  # The package is not for Debian's archive, so there is no bug asking for it
  # that its first changelog entry could close.
  lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs "$deb" ||
    fail "lintian reports errors on $deb"

  local want got
  want=$(printf '%s\n' \
    usr/bin/vendrel usr/bin/vendrel-cli \
    usr/share/applications/vendrel.desktop \
    usr/share/bash-completion/completions/vendrel-cli \
    usr/share/doc/vendrel/README.md.gz usr/share/doc/vendrel/changelog.Debian.gz \
    usr/share/doc/vendrel/changelog.gz usr/share/doc/vendrel/copyright \
    usr/share/icons/hicolor/scalable/apps/vendrel.svg \
    usr/share/man/man1/vendrel-cli.1.gz usr/share/man/man1/vendrel.1.gz | LC_ALL=C sort)
  got=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort)
  [[ $got == "$want" ]] || fail "$deb holds:"$'\n'"$(diff <(echo "$want") <(echo "$got") | grep '^[<>]')"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libqt6widgets6* && $depends == *libc6* ]] ||
    fail "Depends names neither Qt Widgets nor the C library: $depends"

  # What `apt install ./vendrel_....deb` would do here, without doing it.
  apt-get -s -o Debug::NoLocking=1 install "./$deb" >"$scratch/out" 2>&1 &&
    grep -q '^Inst vendrel ' "$scratch/out" ||
    fail "apt would not install $deb: $(cat "$scratch/out")"

  local root=$scratch/deb
  dpkg -x "$deb" "$root"
  local program
  for program in vendrel vendrel-cli; do
    ! ldd "$root/usr/bin/$program" | grep 'not found' || fail "$program needs libraries this system lacks"
  done
  [[ $("$root/usr/bin/vendrel-cli" --version) == "vendrel-cli $project_version" ]] ||
    fail "vendrel-cli --version: $("$root/usr/bin/vendrel-cli" --version)"
  make_tree "$scratch/deb-tree"
  local status=0
  "$root/usr/bin/vendrel-cli" -q "$scratch/deb-tree/orig" "$scratch/deb-tree/copy" >"$scratch/out" 2>&1 ||
    status=$?
  # Exit status 1: photos/late.txt has no counterpart.
  [[ $status == 1 ]] && grep -q "Not copied: $scratch/deb-tree/orig/photos/late.txt" "$scratch/out" ||
    fail "the .deb's vendrel-cli: exit status $status: $(cat "$scratch/out")"
  same_times "$scratch/deb-tree" "the .deb's vendrel-cli"

  # The window: it starts and is still running a few seconds later.
  status=0
  QT_QPA_PLATFORM=offscreen timeout 3 "$root/usr/bin/vendrel" >"$scratch/out" 2>&1 || status=$?
  [[ $status == 124 ]] || fail "the .deb's vendrel ended at once (status $status): $(cat "$scratch/out")"

  local page text
  for page in vendrel-cli vendrel; do
    text=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>"$scratch/err") ||
      fail "man -l $page.1.gz failed"
    [ -s "$scratch/err" ] && fail "man -l $page.1.gz warns: $(cat "$scratch/err")"
    grep -q "^ *$page - repair the timestamps" <<<"$text" || fail "man -l $page.1.gz has no NAME line"
    grep -q "^$page $project_version " <<<"$text" || fail "man -l $page.1.gz does not show $project_version"
  done

  tests/completion_test.sh "$root/usr/share/bash-completion/completions/vendrel-cli" \
    "$root/usr/bin/vendrel-cli" || fail "the .deb's bash completion"
}

# The DLLs an .exe imports that Windows (here Wine's system folder) does not
# have: those of a run-time library that should have been linked in.
foreign_dlls() {
  local dll
  x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | while read -r dll; do
    [ -e "$WINEPREFIX/drive_c/windows/system32/${dll,,}" ] || echo "$dll"
  done
}

check_zip() {
  [ -f "$zip" ] || {
    fail "no $zip"
    return
  }
  local want got
  # README.txt and each program the cross build made.
  want=$( (echo README.txt && find "$build/win64" \( -path "$build/win64/stage" -o -path "$build/win64/zip" \) \
    -prune -o \( -name vendrel.exe -o -name vendrel-cli.exe \) -printf '%f\n') | LC_ALL=C sort)
  got=$(unzip -Z1 "$zip" | LC_ALL=C sort)
  [[ $got == "$want" ]] || fail "$zip holds [${got//$'\n'/ }], want [${want//$'\n'/ }]"
  grep -qx vendrel-cli.exe <<<"$got" || fail "$zip has no vendrel-cli.exe"

  local root=$scratch/zip
  unzip -q "$zip" -d "$root"
  local lines crlf
  lines=$(wc -l <"$root/README.txt")
  crlf=$(grep -c $'\r$' "$root/README.txt")
  [[ $lines -gt 0 && $lines == "$crlf" && $(tail -c 2 "$root/README.txt" | od -An -tx1) == " 0d 0a" ]] ||
    fail "README.txt: $crlf of $lines lines end with CR LF"
  grep -q "Vendrel $project_version for 64-bit Windows" "$root/README.txt" ||
    fail "README.txt does not name version $project_version"

  mkdir -p "$WINEPREFIX"
  "$wineserver" -k 2>/dev/null  # one left from an earlier run
  "$wineserver" -p
  [ -e "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init >/dev/null 2>&1
  # No X display: Wine's null display driver lets a window open all the same.
  # Wine's own processes take the driver when they start, so they start
  # again after it is set, with no output of this script open in them.
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  "$wineserver" -k
  "$wineserver" -w
  "$wineserver" -p
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1
  local exe foreign status field value
  for exe in "$root"/*.exe; do
    foreign=$(foreign_dlls "$exe")
    [ -z "$foreign" ] || fail "$(basename "$exe") needs DLLs that Windows lacks: ${foreign//$'\n'/ }"
    # The version record survived stripping: each field's UTF-16 name is
    # followed by its value.
    for field in FileVersion ProductVersion; do
      value=$(strings -el "$exe" | grep -A1 -x "$field" | sed -n 2p)
      [[ $value == "$project_version" ]] || fail "$(basename "$exe"): $field is '$value'"
    done
  done

  local cli=$root/vendrel-cli.exe
  [ -e "$cli" ] && {
    got=$("$wine" "$cli" --version 2>&1 | tr -d '\r')
    [[ $got == "vendrel-cli $project_version" ]] || fail "vendrel-cli.exe --version: $got"
    make_tree "$scratch/zip-tree"
    local tree='Z:'${scratch//\//\\}'\zip-tree'
    status=0
    "$wine" "$cli" -q "$tree\\orig" "$tree\\copy" >"$scratch/out" 2>&1 || status=$?
    [[ $status == 1 ]] && grep -qF "Not copied: $tree\\orig\\photos\\late.txt" "$scratch/out" ||
      fail "vendrel-cli.exe: exit status $status: $(cat "$scratch/out")"
    same_times "$scratch/zip-tree" "vendrel-cli.exe"
  }
  [ -e "$root/vendrel.exe" ] && {
    status=0
    timeout 5 "$wine" "$root/vendrel.exe" >"$scratch/out" 2>&1 || status=$?
    [[ $status == 124 ]] || fail "vendrel.exe ended at once under Wine (status $status): $(cat "$scratch/out")"
  }
  return 0
}

check_sums
check_deb
check_zip
if ((failures)); then
  echo "package: $failures check(s) failed" >&2
  exit 1
fi
echo "package: $deb and $zip checked"
