#!/usr/bin/env bash
# Makes dist/ from clean builds:
#   vendrel_VERSION-REVISION_ARCH.deb  the window, vendrel-cli, their man pages, the desktop
#                                      entry and icon, the bash completion and the docs
#   vendrel-VERSION-win64.zip          the .exe files of the cross build (static) and a
#                                      README.txt with CR LF line ends
#   SHA256SUMS                         of both
# VERSION is the project's CMake version without its fourth part; REVISION
# comes from the newest entry of packaging/debian/changelog, which must be for
# that version. The builds go to ${VENDREL_BUILD_ROOT:-build}/package/, each
# made afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
vendrel_need "${VENDREL_BUILD_PACKAGES[@]}" "${VENDREL_GUI_PACKAGES[@]}" \
  "${VENDREL_CROSS_PACKAGES[@]}" "${VENDREL_PACKAGE_PACKAGES[@]}"

umask 022
root=$(realpath -m "${VENDREL_BUILD_ROOT:-build}/package")
jobs=${VENDREL_JOBS:-$(nproc)}
# Every file in both packages gets the time of the last commit, so that the
# same sources make the same archives.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

# build DIR CMAKE-OPTIONS...: a release build of the programs alone, in DIR.
build() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

# package_version DIR: the version in package names, from the build in DIR.
package_version() {
  sed -n 's/^VENDREL_PACKAGE_VERSION:INTERNAL=//p' "$1/CMakeCache.txt"
}

# clamp_times DIR: every file and folder below DIR gets SOURCE_DATE_EPOCH.
clamp_times() {
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

make_deb() {
  local dir=$root/deb
  echo "== package: Debian package"
  # Debian's build flags, hardening included.
  local flags="DEB_BUILD_MAINT_OPTIONS=hardening=+all"
  CXXFLAGS="$(env $flags dpkg-buildflags --get CPPFLAGS) $(env $flags dpkg-buildflags --get CXXFLAGS)" \
    LDFLAGS="$(env $flags dpkg-buildflags --get LDFLAGS)" \
    build "$dir" -DVENDREL_GUI=ON
  local stage=$dir/stage
  DESTDIR=$stage cmake --install "$dir" --prefix /usr --strip >/dev/null
  # As dh_strip does: no compiler notes either.
  strip --remove-section=.comment --remove-section=.note "$stage"/usr/bin/*

  local version deb_version arch
  version=$(package_version "$dir")
  deb_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
  [[ $deb_version == "$version"-* ]] ||
    fail "packaging/debian/changelog: the newest entry is $deb_version, the project is $version: add an entry for $version-1"
  arch=$(dpkg --print-architecture)

  # What Debian wants in the doc folder: the changelogs and any doc larger
  # than 4 KiB compressed, the copyright file as it is; man pages compressed.
  local doc=$stage/usr/share/doc/vendrel
  cp packaging/debian/changelog "$doc/changelog.Debian"
  cp packaging/debian/copyright "$doc/copyright"
  find "$stage/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
  gzip -9n "$doc/changelog" "$doc/changelog.Debian"
  find "$doc" -type f ! -name '*.gz' ! -name copyright -size +4k -exec gzip -9n {} +

  # The control file: dependencies from the libraries the binaries link,
  # version from the changelog, installed size from the stage.
  local source=$dir/source
  mkdir -p "$source/debian" "$stage/DEBIAN"
  cp packaging/debian/control packaging/debian/changelog "$source/debian/"
  (
    cd "$source"
    dpkg-shlibdeps -Tdebian/substvars "$stage"/usr/bin/*
    dpkg-gencontrol -pvendrel -P"$stage" -Tdebian/substvars
  )
  (cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$stage/DEBIAN/md5sums"
  clamp_times "$stage"
  deb_file=vendrel_${deb_version}_$arch.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$dist/$deb_file" >/dev/null
}

make_zip() {
  local dir=$root/win64
  echo "== package: Windows zip"
  build "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
  local stage=$dir/stage
  cmake --install "$dir" --prefix "$stage" --strip >/dev/null

  # Flat: the executables and README.txt side by side.
  local flat=$dir/zip
  mkdir -p "$flat"
  cp "$stage"/bin/*.exe "$stage/README.txt" "$flat/"
  clamp_times "$flat"
  zip_file=vendrel-$(package_version "$dir")-win64.zip
  # In byte order, whatever the locale.
  (cd "$flat" && export LC_ALL=C && zip -q -X "$dist/$zip_file" -- *)
}

dist=$PWD/dist
rm -rf "$dist"
mkdir "$dist"
make_deb
make_zip
(cd "$dist" && sha256sum "$deb_file" "$zip_file" >SHA256SUMS)
ls -l "$dist"
