#!/usr/bin/env bash
# Puts the source of Debian's libzstd, of the very version installed for the Linux build
# (libzstd-dev), in ORVI_ZSTD_SOURCE_DIR (by default ${XDG_CACHE_HOME:-$HOME/.cache}/wce_orvi/
# libzstd-source). The cross builds (win32, armhf) compile orvictl's image compression from it, so
# that the orvictl of every host has the same library; Debian builds no libzstd for mingw-w64.
#
# The source package comes through apt from the archives this machine's apt already uses for
# Debian, with lists of this script's own in a temporary folder: the machine's apt settings and
# lists stay as they are. apt checks the files against the archive's signed index, dpkg-source
# against their .dsc. Idempotent: a folder of the same version is left as it is. Called by
# scripts/setup.sh; the source never enters the repository.
set -euo pipefail

dest=${ORVI_ZSTD_SOURCE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/wce_orvi/libzstd-source}
version=$(dpkg-query -W -f='${Version}' libzstd-dev)
if [[ -f "$dest/.debian-version" && "$(cat "$dest/.debian-version")" == "$version" ]]; then
  echo "zstd source: libzstd $version in $dest"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/sources.list.d"
# The Debian entries of the machine's own sources, as source entries.
found=0
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$work/sources.list.d/debian.sources"
  found=1
fi
if [[ -f /etc/apt/sources.list ]] && grep -qE '^deb ' /etc/apt/sources.list; then
  sed -nE 's/^deb (.*)/deb-src \1/p' /etc/apt/sources.list >"$work/sources.list.d/debian.list"
  found=1
fi
if [[ "$found" == 0 ]]; then
  echo "zstd source: no Debian entry in /etc/apt/sources.list or sources.list.d/debian.sources" >&2
  exit 1
fi
apt_options=(-q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/sources.list.d"
  -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User="$(id -un)")
apt-get "${apt_options[@]}" update >/dev/null
(cd "$work" && apt-get "${apt_options[@]}" source --download-only "libzstd=$version" >/dev/null)
dsc=$(ls "$work"/libzstd_*.dsc)
(cd "$work" && dpkg-source -q -x "$dsc" "$work/libzstd" >/dev/null 2>&1) || {
  echo "zstd source: dpkg-source could not unpack $dsc" >&2
  exit 1
}
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$work/libzstd" "$dest"
echo "$version" >"$dest/.debian-version"
echo "zstd source: libzstd $version in $dest"
