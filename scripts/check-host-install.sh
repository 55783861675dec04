#!/usr/bin/env bash
# Installs the host package of a native build (default build/default) as a user would: into a
# minimal Debian root of this machine's release, with apt, so that only its declared Depends
# come with it. Then runs the installed host (--version, --simulate --rounds 2) and follows
# the maintainer scripts through an upgrade, a removal and a purge. lintian checks the package
# first. Needs root (debootstrap, chroot).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

fail() {
  echo "check-host-install: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root: debootstrap and chroot"

arch=$(dpkg --print-architecture)
rm -f "$build"/qlt507d-host_*.deb
cmake --build "$build" --target package_host >"$build/package_host.log" 2>&1 ||
  fail "package_host: $(tail -5 "$build/package_host.log")"
deb=$(ls "$build"/qlt507d-host_*_"$arch".deb)
echo "check-host-install: $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
bash scripts/lint-package.sh "$deb"

root=$(realpath -m "$build/debian-root")
trap '[ -n "${KEEP_ROOT:-}" ] || rm -rf "$root"' EXIT
bash scripts/debian-root.sh fresh "$arch" "$root"
in_root() { bash scripts/debian-root.sh run "$arch" "$root" "$@"; }

# With /run/systemd/system the scripts take systemd for running; these stand-ins record what
# they would have asked of it.
mkdir -p "$root/run/systemd/system" "$root/usr/local/sbin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>/var/log/systemd-calls\n' "$tool" >"$root/usr/local/sbin/$tool"
  chmod 755 "$root/usr/local/sbin/$tool"
done
calls() { cat "$root/var/log/systemd-calls" 2>/dev/null; }
# apt hands dpkg a PATH of its own, without them.
apt_get() { in_root apt-get -o DPkg::Path=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
unit=qlt507d-host.service
wants=$root/etc/systemd/system/multi-user.target.wants/$unit

cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root dpkg-query -W -f '${Package}\n' | sort >"$root/tmp/before"
apt_get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >"$root/tmp/install.log" 2>&1 ||
  fail "apt-get install: $(tail -5 "$root/tmp/install.log")"
in_root dpkg-query -W -f '${Package}\n' | sort >"$root/tmp/after"
echo "check-host-install: apt brought in" $(comm -13 "$root/tmp/before" "$root/tmp/after")

# The installed programs with nothing but what the Depends brought.
version=$(in_root qlt507d-host --version) || fail "qlt507d-host --version failed in the root"
[ "$version" = "qlt507d-host $(dpkg-deb -f "$deb" Version)" ] || fail "--version says '$version'"
in_root sh -c 'cd /tmp && qlt507d-host --simulate --rounds 2 --json --store /tmp/history.db' \
  >"$root/tmp/run.out" 2>"$root/tmp/run.err" || fail "--simulate --rounds 2 in the root: $(cat "$root/tmp/run.err")"
rounds=$(grep '"type":"round"' "$root/tmp/run.out" | grep -c '"ok":true' || true)
[ "$rounds" -eq 2 ] || fail "--simulate --rounds 2 gave $rounds polled rounds: $(cat "$root/tmp/run.out")"
echo "check-host-install: $version, and 2 rounds from the installed simulator through the installed plug-in"

# The first install: the user with the serial group, the unit enabled and started.
in_root id -nG qlt507d | grep -qw dialout || fail "no user qlt507d in the dialout group"
[ -L "$wants" ] || fail "$unit not enabled on install"
calls | grep -qx "deb-systemd-invoke start $unit" || fail "$unit not started on install: $(calls)"

# An upgrade restarts it.
: >"$root/var/log/systemd-calls"
in_root dpkg -i "/tmp/$(basename "$deb")" >/dev/null
calls | grep -qx "deb-systemd-invoke restart $unit" || fail "$unit not restarted on upgrade: $(calls)"

# Removal stops it and keeps the administrator's choice.
: >"$root/var/log/systemd-calls"
apt_get remove -y -qq qlt507d-host >/dev/null
calls | grep -qx "deb-systemd-invoke stop $unit" || fail "$unit not stopped on removal: $(calls)"
[ ! -e "$root/usr/bin/qlt507d-host" ] || fail "qlt507d-host still there after removal"
[ -L "$wants" ] || fail "a removal forgot that the unit was enabled"

# A unit the administrator disabled stays disabled when the package comes back.
rm "$wants"
in_root dpkg -i "/tmp/$(basename "$deb")" >/dev/null
[ ! -e "$wants" ] || fail "installing again enabled the unit the administrator had disabled"

# A purge forgets the unit, enabled again by hand, and its state.
ln -s "/lib/systemd/system/$unit" "$wants"
apt_get purge -y -qq qlt507d-host >/dev/null
[ ! -L "$wants" ] || fail "the unit is still enabled after a purge"
! ls "$root"/var/lib/systemd/deb-systemd-helper-enabled/*qlt507d* >/dev/null 2>&1 ||
  fail "deb-systemd-helper still keeps state of $unit after a purge"
echo "check-host-install: installed, upgraded, removed, installed again and purged in a fresh $arch root: user, unit and systemd calls as they should be"
