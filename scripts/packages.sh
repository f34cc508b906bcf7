# Sourced by ./run and ./test: installs the Debian packages the project needs
# when they are missing. Needs root (or sudo) only when something is missing.

vendrel_missing_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$package")
  done
  printf '%s\n' "${missing[@]}"
}

# vendrel_need PACKAGE...: installs each PACKAGE that is not installed yet.
vendrel_need() {
  local missing
  mapfile -t missing < <(vendrel_missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  [ -z "${missing[0]}" ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  # Another install running at the same time holds dpkg's lock: wait for it.
  local wait=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" apt-get "${wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# What compiles vendrel-cli: the compiler, CMake, and the libraries of the
# core: utf8proc (Unicode normalization and case folding of names) and
# xxHash (content hashes; header-only, so the Windows cross build takes its
# header too).
VENDREL_COMPILE_PACKAGES=(g++ make cmake libutf8proc-dev libxxhash-dev)

# What every build with its tests needs: those and GoogleTest.
VENDREL_BUILD_PACKAGES=("${VENDREL_COMPILE_PACKAGES[@]}" libgtest-dev libgmock-dev googletest)

# What the window build adds: Qt 6 Widgets (with QtTest) and the SVG plugins
# that draw the window icon, and a font for the offscreen window tests to measure.
VENDREL_GUI_PACKAGES=(qt6-base-dev libqt6svg6 fonts-dejavu-core)

# The Windows cross build and the Wine that runs its tests.
# fonts-wine: Wine's own fonts, "MS Sans Serif" among them, which the Win32
# window is designed in. The others give Wine fonts to fall back to for
# names in other scripts, as Windows has its own: DejaVu (Cyrillic, Greek,
# Arabic), Droid Sans Fallback (CJK), Symbola (emoji).
VENDREL_CROSS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 fonts-wine fonts-dejavu-core
                        fonts-droid-fallback fonts-symbola)

# What the tests need besides: strace injects faults into vendrel-cli's
# system calls for the reliability suite; the volume suite makes NTFS, exFAT
# and FAT volumes in files and mounts them through FUSE, and ext4, xfs and
# btrfs ones on loop devices; GNU time measures the peak memory of a run for
# the times-file tests.
VENDREL_TEST_PACKAGES=(strace ntfs-3g exfatprogs exfat-fuse dosfstools fusefat e2fsprogs xfsprogs
                       btrfs-progs time)

# What scripts/package.sh needs to make the Debian package and the Windows
# zip, and its checks in ./test to look into them.
VENDREL_PACKAGE_PACKAGES=(dpkg-dev lintian man-db zip unzip)

# The fuzz harnesses (./test fuzz, scripts/fuzz.sh): clang with libFuzzer and
# the sanitizers' runtimes, and CMake.
VENDREL_FUZZ_PACKAGES=(clang libclang-rt-dev make cmake libutf8proc-dev libxxhash-dev)

# bench/compare.sh --share: the slow share is a FUSE passthrough built on
# libfuse 3 (found through pkg-config) and unmounted with its tools.
VENDREL_SHARE_BENCH_PACKAGES=(libfuse3-dev fuse3 pkgconf)

# ./test's format stage: the tree must be as clang-format writes it.
VENDREL_FORMAT_PACKAGES=(clang-format)
