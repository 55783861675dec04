#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config file binutils
  libjsoncpp-dev libboost-date-time-dev libmodbus-dev libsqlite3-dev sqlite3
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
  mbpoll socat tzdata
  libboost-dev curl python3-prometheus-client
  libmosquitto-dev mosquitto mosquitto-clients openssl
  clang libclang-rt-14-dev valgrind
  g++-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user-static
  googletest dpkg-dev
  debootstrap lintian help2man
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  # apt's own progress stays visible: on a fresh machine this is the long step.
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
