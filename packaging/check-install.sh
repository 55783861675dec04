#!/usr/bin/env bash
# Installs a build into a fresh prefix and checks what a user gets there: every file in its
# place, the installed host finding its runtime, plug-in and simulator by itself, a unit that
# names the installed program (checked with systemd-analyze verify where systemd is on the
# machine); then makes the host package and checks its contents and its unit.
#   packaging/check-install.sh BUILD_DIR     ($CMAKE and $CPACK name the tools, default from PATH)
set -euo pipefail
build=$1
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
for f in bin/qlt507d-host bin/qlt507d-sim lib/qlt507d/libqorhost.so lib/qor/plugins/qlt507d.so \
         lib/systemd/system/qlt507d-host.service lib/sysusers.d/qlt507d.conf \
         share/doc/qlt507d-host/README.md share/doc/qlt507d-host/examples/qlt507d.json; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
host="$prefix/bin/qlt507d-host"

"$host" --version | grep -qx 'qlt507d-host [0-9]*\.[0-9]*\.[0-9]*' || fail "--version of the installed host"
# The installed plug-in, found beside the installed program, takes the example's settings.
"$host" --check-config --config "$prefix/share/doc/qlt507d-host/examples/qlt507d.json" 2>"$work/check.err" ||
  fail "--check-config of the installed example: $(cat "$work/check.err")"
grep -q ': valid, 2 devices$' "$work/check.err" || fail "--check-config said: $(cat "$work/check.err")"
# Every installed example configuration is one the host takes, once the files it names under
# /etc/qlt507d exist (here, in a folder of their own, readable by their owner alone).
for example in "$prefix"/share/doc/qlt507d-host/examples/*.json; do
  mkdir -p "$work/etc"
  sed "s|/etc/qlt507d/|$work/etc/|g" "$example" >"$work/example.json"
  for secret in $(grep -o "$work/etc/[A-Za-z0-9._-]*" "$work/example.json" | sort -u); do
    (umask 077 && echo example >"$secret")
  done
  "$host" --check-config --config "$work/example.json" 2>"$work/check.err" ||
    fail "--check-config of the installed $(basename "$example"): $(cat "$work/check.err")"
done
# The installed simulator, found beside it, polled once.
(cd "$work" && "$host" --simulate --rounds 1 --json --store "$work/store.db" >"$work/run.out" 2>"$work/run.err") ||
  fail "the installed host against the installed simulator: $(cat "$work/run.err")"
grep '"type":"round"' "$work/run.out" | grep -q '"ok":true' || fail "no round from the installed simulator"

unit="$prefix/lib/systemd/system/qlt507d-host.service"
grep -qx "ExecStart=$host --config /etc/qlt507d/qlt507d.json --store /var/lib/qlt507d/history.db --log-level info --quiet" "$unit" ||
  fail "the unit does not start the installed program: $(grep ExecStart "$unit")"
# The hardening leaves the service what it needs: the serial adapters, /proc/locks (no
# ProcSubset=pid), its reload and its descriptors.
for line in User=qlt507d SupplementaryGroups=dialout StateDirectory=qlt507d ConfigurationDirectory=qlt507d \
            NoNewPrivileges=yes ProtectSystem=strict ReadWritePaths=/var/lib/qlt507d PrivateTmp=yes \
            'DeviceAllow=char-ttyUSB rw' 'DeviceAllow=char-ttyACM rw' 'DeviceAllow=char-ttyS rw' \
            'ExecReload=/bin/kill -HUP $MAINPID' LimitNOFILE=4096; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
! grep -q '^ProcSubset=pid' "$unit" || fail "the unit hides /proc/locks (ProcSubset=pid)"
if command -v systemd-analyze >/dev/null 2>&1; then
  # A setting it cannot parse is only a warning to systemd: any word about the unit fails here.
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.log")"
  ! grep -q 'qlt507d-host.service' "$work/verify.log" || fail "systemd-analyze verify: $(cat "$work/verify.log")"
  # Its exposure, 0 to 10 (the threshold counts tenths): 1.5 at most.
  systemd-analyze security --offline=yes --threshold=15 "$unit" >"$work/security.log" 2>&1 ||
    fail "systemd-analyze security: $(grep -E '^(✗|→)' "$work/security.log")"
  echo "check-install: $(grep -o 'Overall exposure level.*' "$work/security.log")"
else
  echo "check-install: note: systemd-analyze is not on this machine, the unit is not verified by systemd"
fi

# The host package for this machine's architecture.
"$cpack" --config "$build/CPackHostConfig.cmake" -B "$work/package" >"$work/cpack.log" ||
  fail "cpack: $(tail -5 "$work/cpack.log")"
deb=$(ls "$work"/package/qlt507d-host_*_"$(dpkg --print-architecture)".deb) || fail "no host package made"
dpkg-deb -x "$deb" "$work/unpacked"
for f in usr/bin/qlt507d-host usr/bin/qlt507d-sim usr/lib/qlt507d/libqorhost.so usr/lib/qor/plugins/qlt507d.so \
         usr/lib/systemd/system/qlt507d-host.service usr/lib/sysusers.d/qlt507d.conf \
         usr/share/doc/qlt507d-host/copyright usr/share/doc/qlt507d-host/changelog.gz; do
  [ -f "$work/unpacked/$f" ] || fail "$f not in $(basename "$deb")"
done
grep -q '^ExecStart=/usr/bin/qlt507d-host ' "$work/unpacked/usr/lib/systemd/system/qlt507d-host.service" ||
  fail "the packaged unit does not start /usr/bin/qlt507d-host"
# The Prometheus drop-in starts the packaged unit's command with the TCP listener added.
unit_start=$(grep '^ExecStart=' "$work/unpacked/usr/lib/systemd/system/qlt507d-host.service")
dropin=$work/unpacked/usr/share/doc/qlt507d-host/examples/prometheus.conf
grep -qxF "$unit_start --listen 0.0.0.0:9507 --token-file /etc/qlt507d/token" "$dropin" ||
  fail "examples/prometheus.conf does not run the unit's command ($unit_start) with --listen"
# The private runtime, found through the program's own RUNPATH.
readelf -d "$work/unpacked/usr/bin/qlt507d-host" | grep -q 'RUNPATH.*\[\$ORIGIN/../lib/qlt507d\]' ||
  fail "the packaged host does not look for libqorhost in /usr/lib/qlt507d"
dpkg-deb -I "$deb" postinst | grep -q 'adduser --system' || fail "the package does not make its user"
echo "check-install: $(basename "$deb") and the installed tree at a fresh prefix are complete"
