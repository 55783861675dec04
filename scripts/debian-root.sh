#!/usr/bin/env bash
# Minimal Debian roots of this machine's release, for installing the packages as a user would.
#
#   debian-root.sh fresh ARCH DIR      DIR becomes a new copy of the cached root of ARCH
#   debian-root.sh run ARCH DIR CMD... CMD runs chrooted in DIR (as root, PATH of the root)
#
# The first `fresh` of an architecture runs debootstrap from the machine's own apt mirror and
# keeps the pristine root under build/debian-roots/; later ones copy it, so each check starts
# from a root that holds only what debootstrap puts there. A foreign architecture (mipsel) is
# made with --foreign and finished under qemu-user-static.
#
# `run` gives the root /proc, its own /dev/pts and a persistent apt archive cache, in mount
# namespaces of its own, so nothing stays mounted when CMD ends. For a foreign architecture it
# runs in a user namespace (every id mapped to itself) whose own binfmt_misc hands the root's
# programs to qemu: the machine's binfmt_misc is left alone.
set -euo pipefail

root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${QLT507D_DEBIAN_ROOTS:-$root_dir/build/debian-roots}

fail() {
  echo "debian-root: $*" >&2
  exit 1
}

native_arch=$(dpkg --print-architecture)
# shellcheck disable=SC1091
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
[ -n "$suite" ] || fail "/etc/os-release names no release codename"

# The URI of the machine's own source for the release's main component, from its apt sources
# (deb822 .sources files or one-line .list entries).
mirror() {
  local uri
  uri=$(awk -v suite="$suite" '
    function stanza_end() {
      if (!found && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") &&
          comps ~ /(^| )main( |$)/ && uris != "") {
        split(uris, u, " "); print u[1]; found = 1
      }
      types = ""; uris = ""; suites = ""; comps = ""
    }
    FNR == 1 || /^[ \t]*$/ { stanza_end() }
    /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
    /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
    /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
    /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
    END { stanza_end() }
  ' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk -v suite="$suite" '
      $1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit }
      }' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || fail "no deb source for $suite main in /etc/apt/sources.list*"
  echo "$uri"
}

# Runs "$@" in a new user namespace that maps every id to itself, with its own mount and pid
# namespaces, and a binfmt_misc of its own that hands ARCH's programs to qemu.
with_emulator() {
  local arch=$1
  shift
  local conf=/usr/lib/binfmt.d/qemu-$arch.conf
  [ -f "$conf" ] || fail "$conf missing: install qemu-user-static"
  local sync
  sync=$(mktemp -d)
  # The namespace exists once the inner shell runs; it waits until its ids are mapped.
  unshare --user --mount --pid --fork --propagation private bash -c '
    set -e
    touch "$1/ready"
    while [ ! -e "$1/mapped" ]; do sleep 0.05; done
    conf=$2
    shift 2
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    line=$(grep -v "^#" "$conf")
    # F opens the interpreter now, so that it is found from inside the chroot too.
    printf "%s" "${line%:*}:FP" >/proc/sys/fs/binfmt_misc/register
    exec "$@"' _ "$sync" "$conf" "$@" &
  local pid=$!
  while [ ! -e "$sync/ready" ]; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -e "$sync/ready" ] || fail "no user namespace could be made (unshare --user)"
  echo '0 0 4294967295' >"/proc/$pid/uid_map"
  echo '0 0 4294967295' >"/proc/$pid/gid_map"
  touch "$sync/mapped"
  local rc=0
  wait "$pid" || rc=$?
  rm -rf "$sync"
  return "$rc"
}

# Runs "$@" natively for this machine's architecture, or under the emulator for another.
for_arch() {
  local arch=$1
  shift
  if [ "$arch" = "$native_arch" ]; then
    unshare --mount --pid --fork --propagation private "$@"
  else
    with_emulator "$arch" "$@"
  fi
}

# The chroot session, run inside for_arch: mounts, then CMD with a clean environment.
session() {
  local arch=$1 dir=$2
  shift 2
  mkdir -p "$cache/apt-archives-$arch/partial"
  mount -t proc proc "$dir/proc"
  mount -t devpts devpts "$dir/dev/pts" -o newinstance,ptmxmode=0666,mode=0620
  rm -f "$dir/dev/ptmx"
  ln -s pts/ptmx "$dir/dev/ptmx"
  mount --bind "$cache/apt-archives-$arch" "$dir/var/cache/apt/archives"
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  exec env -i HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin chroot "$dir" "$@"
}

# The cached pristine root of ARCH, made when missing.
pristine() {
  local arch=$1
  local dir=$cache/$suite-$arch
  [ -f "$dir/.complete" ] && return 0
  command -v debootstrap >/dev/null || fail "debootstrap missing: run scripts/setup.sh"
  rm -rf "$dir"
  mkdir -p "$cache"
  local uri start=$SECONDS
  uri=$(mirror)
  echo "debian-root: debootstrap $suite $arch from $uri (once; kept in $dir)"
  if [ "$arch" = "$native_arch" ]; then
    debootstrap --variant=minbase --arch="$arch" "$suite" "$dir" "$uri" >"$cache/$suite-$arch.log" 2>&1 ||
      fail "debootstrap failed: $(tail -5 "$cache/$suite-$arch.log")"
  else
    debootstrap --variant=minbase --arch="$arch" --foreign "$suite" "$dir" "$uri" >"$cache/$suite-$arch.log" 2>&1 ||
      fail "debootstrap --foreign failed: $(tail -5 "$cache/$suite-$arch.log")"
    # In a user namespace no device node can be made: container=lxc tells debootstrap not to try
    # (the first stage made them).
    with_emulator "$arch" env container=lxc chroot "$dir" /debootstrap/debootstrap --second-stage >>"$cache/$suite-$arch.log" 2>&1 ||
      fail "the second stage under qemu failed: $(tail -5 "$cache/$suite-$arch.log")"
  fi
  # The package lists come with the root; each run updates them.
  for_arch "$arch" "$0" _session "$arch" "$dir" apt-get update -qq >>"$cache/$suite-$arch.log" 2>&1 ||
    fail "apt-get update in the new root failed: $(tail -5 "$cache/$suite-$arch.log")"
  touch "$dir/.complete"
  echo "debian-root: the $arch root took $((SECONDS - start)) s"
}

command=${1:-}
case "$command" in
  fresh)
    [ $# -eq 3 ] || fail "usage: debian-root.sh fresh ARCH DIR"
    arch=$2 dir=$3
    # One maker of a root at a time; a second check waits and then copies it.
    mkdir -p "$cache"
    exec 9>"$cache/.lock"
    flock 9
    pristine "$arch"
    rm -rf "$dir"
    cp -a "$cache/$suite-$arch" "$dir"
    rm -f "$dir/.complete"
    ;;
  run)
    [ $# -ge 4 ] || fail "usage: debian-root.sh run ARCH DIR CMD..."
    arch=$2 dir=$3
    shift 3
    for_arch "$arch" "$0" _session "$arch" "$dir" "$@"
    ;;
  _session)
    shift
    session "$@"
    ;;
  *)
    fail "usage: debian-root.sh fresh ARCH DIR | run ARCH DIR CMD..."
    ;;
esac
