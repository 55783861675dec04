#!/usr/bin/env bash
# Installs the plug-in packages on their target as a controller's owner would: into a minimal
# mipsel Debian root of this machine's release (programs run under qemu-user-static), with apt,
# so that only their declared Depends come with them; the library's needs must then resolve
# there. The C++11-ABI plug-in is then loaded by the mipsel host, run under qemu with that root
# (qemu-mipsel-static -L ROOT), polling the simulator. Debian's jsoncpp has the C++11 ABI, so
# the root can carry the old-ABI package but not run it: that one is installed in place of the
# other and its needs resolved.
#   check-plugin-install.sh [MIPSEL_BUILD [OLDABI_BUILD [NATIVE_BUILD]]]
# The native build (default build/default) gives the simulator and, through its host package,
# the libraries the stand-in host needs. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/mipsel}")
oldabi_build=$(realpath "${2:-build/mipsel-oldabi}")
native=$(realpath "${3:-build/default}")

fail() {
  echo "check-plugin-install: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root: debootstrap and chroot"

arch=mipsel
plugin=/usr/lib/qor/plugins/qlt507d.so
root=$build/debian-root
work=$(mktemp -d)
trap 'rm -rf "$root" "$work"' EXIT
bash scripts/debian-root.sh fresh "$arch" "$root"
in_root() { bash scripts/debian-root.sh run "$arch" "$root" "$@"; }
in_root apt-get update -qq

# A package installed with apt alone; what it brought, and that the library's needs resolve.
install_plugin() {
  local deb=$1
  cp "$deb" "$root/tmp/"
  in_root dpkg-query -W -f '${Package}\n' | sort >"$work/before"
  in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1 ||
    fail "apt-get install $(basename "$deb"): $(tail -5 "$work/install.log")"
  in_root dpkg-query -W -f '${Package}\n' | sort >"$work/after"
  echo "check-plugin-install: $(basename "$deb"): apt brought in" $(comm -13 "$work/before" "$work/after") \
    "and took away" $(comm -23 "$work/before" "$work/after")
  local package
  package=$(dpkg-deb -f "$deb" Package)
  in_root dpkg-query -W -f '${Status}' "$package" | grep -q 'install ok installed' || fail "$package is not installed"
  cmp -s <(dpkg-deb --fsys-tarfile "$deb" | tar xO ".$plugin") "$root$plugin" ||
    fail "$plugin in the root is not the one of $(basename "$deb")"
  # The loader of the root, run under qemu, names each library the plug-in needs or says it lacks one.
  in_root ldd "$plugin" >"$work/ldd" 2>&1 || fail "ldd $plugin in the root: $(cat "$work/ldd")"
  ! grep -q 'not found' "$work/ldd" || fail "$(basename "$deb"): its Depends leave needs open: $(grep 'not found' "$work/ldd")"
}

for b in "$build" "$oldabi_build"; do
  bash scripts/check-package.sh "$b" >/dev/null
done
install_plugin "$(ls "$build"/qlt507d-plugin-cxx11abi_*_mipsel.deb)"

# The stand-in host's own libraries, as its native package declares them (all but the
# plug-in's come here for the host, not for the plug-in).
host_deb=$(ls "$native"/qlt507d-host_*.deb 2>/dev/null || true)
if [ -z "$host_deb" ]; then
  cmake --build "$native" --target package_host >"$work/package_host.log" 2>&1 ||
    fail "package_host: $(tail -5 "$work/package_host.log")"
  host_deb=$(ls "$native"/qlt507d-host_*.deb)
fi
libraries=$(dpkg-deb -f "$host_deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | grep '^lib' || true)
[ -n "$libraries" ] || fail "$(basename "$host_deb") names no libraries"
in_root apt-get install -y -qq --no-install-recommends $libraries >"$work/host-libs.log" 2>&1 ||
  fail "apt-get install of the host's libraries: $(tail -5 "$work/host-libs.log")"

# The mipsel host loads the installed plug-in from the root and polls the native simulator.
# qemu's -L sends the loader's and the libraries' opens to the root but not stat() (the host
# checks the plug-in's path first), so the plug-in is named by its path on this machine.
qemu=$(command -v qemu-mipsel-static) || fail "qemu-mipsel-static missing: install qemu-user-static"
(cd "$work" && "$qemu" -L "$root" -E "LD_LIBRARY_PATH=$build/runtime" "$build/controller/qlt507d-host" \
  --plugin "$root$plugin" --simulate --sim "$native/simulator/qlt507d-sim" --rounds 2 --json --store "$work/history.db" \
  >"$work/run.out" 2>"$work/run.err") || fail "the mipsel host with the installed plug-in: $(cat "$work/run.err")"
rounds=$(grep '"type":"round"' "$work/run.out" | grep -c '"ok":true' || true)
[ "$rounds" -eq 2 ] || fail "the mipsel host gave $rounds polled rounds: $(cat "$work/run.out" "$work/run.err")"
echo "check-plugin-install: the mipsel host under qemu polled the simulator twice through $plugin of the root"

install_plugin "$(ls "$oldabi_build"/qlt507d-plugin-oldabi_*_mipsel.deb)"
in_root dpkg-query -W -f '${Status}' qlt507d-plugin-cxx11abi 2>/dev/null | grep -q 'install ok installed' &&
  fail "the old-ABI package left the C++11-ABI one installed"
echo "check-plugin-install: both plug-in packages installed in a fresh $arch root with their Depends alone"
