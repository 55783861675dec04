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
  clang libclang-rt-14-dev valgrind strace
  g++-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user-static
  googletest dpkg-dev
  debootstrap lintian help2man
  chromium fonts-dejavu-core
)
# The page's library and the browser tests' driver come through npm: Debian's Node.js where the
# machine has none of its own.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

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

# The npm cache under build/ gets the page's packages now, from their lock files alone, so that
# the build's own npm ci finds them there.
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$root/web" "$root/tests/web"; do
  scratch=$(mktemp -d)
  cp "$dir/package.json" "$dir/package-lock.json" "$dir/.npmrc" "$scratch/"
  (cd "$scratch" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error \
    --cache "$root/build/npm-cache" >/dev/null)
  rm -rf "$scratch"
done
