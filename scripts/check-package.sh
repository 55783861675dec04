#!/usr/bin/env bash
# Packages the plug-in of one build (default: the mipsel build) and checks what a controller
# gets: a 32-bit LSB MIPS shared object, stripped, exporting get_providers and no other plain
# symbol. Prints the stripped size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/mipsel}

rm -f "$build"/qlt507d-plugin*.deb "$build"/qlt507d-plugin*.tar.gz
(cd "$build" && cpack >/dev/null)
deb=$(ls "$build"/qlt507d-plugin_*.deb)
tgz=$(ls "$build"/qlt507d-plugin-*.tar.gz)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
so="$unpacked/usr/lib/qor/plugins/qlt507d.so"
contents=$(tar tzf "$tgz")
grep -q 'usr/lib/qor/plugins/qlt507d.so$' <<<"$contents"
grep -q 'usr/share/doc/qlt507d/README.md$' <<<"$contents"
[ -f "$unpacked/usr/share/doc/qlt507d/README.md" ]

description=$(file -b "$so")
echo "package: $(basename "$deb"): $description"
if [ "$build" = build/mipsel ]; then
  case "$description" in
    *"ELF 32-bit LSB shared object, MIPS"*stripped*) ;;
    *) echo "check-package: not a stripped 32-bit LSB MIPS shared object" >&2; exit 1 ;;
  esac
  nm=mipsel-linux-gnu-nm
else
  nm=nm
fi
cmake -DNM="$nm" -DLIBRARY="$so" -P tests/plugin/CheckExports.cmake
echo "package: stripped qlt507d.so is $(stat -c %s "$so") bytes"
