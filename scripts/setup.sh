#!/usr/bin/env bash
# Sets up a Debian 12 machine to build, test and benchmark wce_orvi. Idempotent: it asks dpkg
# first and only touches apt when a package is missing, so a second run costs nothing.
# Runs as root, or through sudo otherwise.
#
#   scripts/setup.sh           what the Linux builds, tests, tools and benchmarks need
#   scripts/setup.sh --win32   that, plus the 32-bit Windows cross build and Wine to run it
#                              (ORVI_SETUP_WIN32=1 does the same); Wine's 32-bit part needs
#                              dpkg's i386 architecture, which only this variant adds
#   scripts/setup.sh --browser that, plus headless Chromium, which loads the page of
#                              `orvictl report --html` in its test (ORVI_SETUP_BROWSER=1 does the
#                              same); scripts/test.sh asks for it, the demo does not need it
set -euo pipefail

want_win32=${ORVI_SETUP_WIN32:-0}
want_browser=${ORVI_SETUP_BROWSER:-0}
for argument in "$@"; do
  case "$argument" in
    --win32) want_win32=1 ;;
    --browser) want_browser=1 ;;
    *) echo "setup: unknown argument $argument (known: --win32, --browser)" >&2; exit 2 ;;
  esac
done

# Every package the project needs, in one place.
PACKAGES=(
  # build
  build-essential cmake ninja-build g++ pkg-config
  # tests, benchmarks, orvictl
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  # the compression of orvictl's device images, and dpkg-source, which unpacks the source of the
  # same library for the cross builds (scripts/zstd_source.sh)
  libzstd-dev dpkg-dev
  # the terminal library that orvictl watch draws with, and tmux, the terminal its test drives
  libncurses-dev tmux
  # xmllint, for checking the XML that orvictl writes; rsvg-convert, which turns its SVG pictures
  # into the PNG files of the README
  libxml2-utils librsvg2-bin
  # clang with its runtimes: libFuzzer and the sanitizers
  clang libclang-rt-14-dev
  # other allocators, for comparison in the benchmarks
  libjemalloc-dev libmimalloc-dev
  # the 32-bit ARM cross build and its user-mode emulator
  g++-arm-linux-gnueabihf qemu-user
  # GoogleTest's source, which the cross build compiles for the target
  googletest
)

# The 32-bit Windows build (preset win32): mingw-w64's i686 g++ and Wine with its 32-bit part.
WIN32_PACKAGES=(g++-mingw-w64-i686 wine wine32:i386 wine64)
if [[ "$want_win32" == 1 ]]; then
  PACKAGES+=("${WIN32_PACKAGES[@]}")
fi
# The browser that the test of the HTML report starts headless (some 300 MB with what it pulls in).
if [[ "$want_browser" == 1 ]]; then
  PACKAGES+=(chromium)
fi

missing=()
for package in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

# The cross builds (armhf, win32) compile libzstd from Debian's source of the installed version.
fetch_zstd_source() {
  "$(dirname "${BASH_SOURCE[0]}")/zstd_source.sh"
}

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: all ${#PACKAGES[@]} packages are installed"
  fetch_zstd_source
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: missing packages (${missing[*]}), and neither root nor sudo to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [[ "$want_win32" == 1 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fetch_zstd_source
echo "setup: done"
