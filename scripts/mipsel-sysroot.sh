#!/usr/bin/env bash
# Assembles the mipsel sysroot of third-party libraries: usage mipsel-sysroot.sh [DEST].
# Then builds, into DEST-oldabi, the libraries whose interface carries std::string (jsoncpp,
# GoogleTest) again with the pre-C++11 string ABI, from Debian's own sources, for the
# mipsel-oldabi preset.
#
# The packages are downloaded and unpacked with dpkg -x rather than installed through
# multiarch, because installing them can fail when the machine's libc is newer than the
# mipsel one. libc and libstdc++ come from the cross compiler under /usr/mipsel-linux-gnu,
# so they stay out of the sysroot. A second run with the same package list does nothing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:-$root/build/mipsel-sysroot}
cache=${QLT507D_MIPSEL_DEB_CACHE:-$root/build/mipsel-debs}
arch=mipsel

# Architecture-specific packages, taken as :mipsel. Only what compiling and linking need:
# the libraries' own Depends on libc, libstdc++ and the Boost serialization headers are left out.
arch_packages=(
  libjsoncpp-dev libjsoncpp25
  libboost-dev libboost1.74-dev
  libboost-date-time-dev libboost-date-time1.74-dev libboost-date-time1.74.0
  libgtest-dev libgmock-dev
  libmodbus-dev libmodbus5
  libsqlite3-dev libsqlite3-0
  libmosquitto-dev libmosquitto1 libssl3
)
# Architecture-independent packages, the same file for every architecture.
all_packages=(
  libcli11-dev
)

wanted=()
for p in "${arch_packages[@]}"; do wanted+=("$p:$arch"); done
wanted+=("${all_packages[@]}")

mkdir -p "$(dirname "$dest")"
dest=$(cd "$(dirname "$dest")" && pwd)/$(basename "$dest")
stamp=$dest/.packages
# The stamp holds the package list and this script's checksum, so editing either rebuilds.
stamp_text="$(printf '%s\n' "${wanted[@]}")
script $(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"

# Two builds may ask for the sysroot at once: the second waits and then finds it ready.
exec 9>"$dest.lock"
flock 9

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "mipsel-sysroot: '$*' needs root, and sudo is not installed" >&2
    exit 1
  fi
}

# The sysroot of Debian's mipsel packages, unless the stamp says it is current.
assemble() {
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; then
    echo "mipsel-sysroot: $dest is up to date"
    return 0
  fi

  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "mipsel-sysroot: adding the $arch architecture to dpkg"
    as_root dpkg --add-architecture "$arch"
  fi

  lists_present() {
    compgen -G "/var/lib/apt/lists/*_binary-${arch}_Packages*" >/dev/null
  }
  if ! lists_present; then
    echo "mipsel-sysroot: fetching the $arch package lists"
    as_root apt-get update -qq
  fi

  # Fills debs with the .deb file names of the wanted packages and downloads those not cached.
  # A file name is NAME_VERSION_ARCH.deb, which gives back the package to fetch.
  fetch() {
    local uris deb name deb_arch
    local -a missing=() sandbox=()
    uris=$(apt-get download --print-uris "${wanted[@]}") || return 1
    mapfile -t debs < <(awk '{ print $2 }' <<<"$uris")
    for deb in "${debs[@]}"; do
      [ ! -f "$cache/$deb" ] || continue
      name=${deb%%_*}
      deb_arch=${deb##*_}
      deb_arch=${deb_arch%.deb}
      if [ "$deb_arch" = all ]; then missing+=("$name"); else missing+=("$name:$deb_arch"); fi
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "mipsel-sysroot: downloading ${missing[*]}"
    # As root, apt's _apt sandbox user may lack write access to the cache folder.
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    (cd "$cache" && apt-get download -q "${sandbox[@]}" "${missing[@]}")
  }

  mkdir -p "$cache"
  debs=()
  if ! fetch; then
    # Stale lists name versions the archive no longer has: refresh them once and try again.
    echo "mipsel-sysroot: refreshing the package lists"
    as_root apt-get update -qq
    fetch
  fi

  # Unpacks into a fresh tree beside DEST and swaps it in, so a failed run leaves no half tree.
  work=$dest.new
  rm -rf "$work"
  mkdir -p "$work"
  for deb in "${debs[@]}"; do
    dpkg -x "$cache/$deb" "$work"
  done
  # Documentation and the GoogleTest sources (with a link into a package left out) are not needed.
  rm -rf "$work/usr/share/doc" "$work/usr/share/man" "$work/usr/share/lintian" "$work/usr/src"

  # Absolute links such as libfoo.so -> /usr/lib/... would point at the build machine's files.
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    case $target in
      /*) ln -sfn "$(realpath -s -m --relative-to="$(dirname "$link")" "$work$target")" "$link" ;;
    esac
  done < <(find "$work" -type l -print0)

  dangling=$(cd "$work" && find . -xtype l)
  if [ -n "$dangling" ]; then
    echo "mipsel-sysroot: warning: links dangling in the sysroot (a package may be missing):" >&2
    echo "$dangling" >&2
  fi

  printf '%s\n' "$stamp_text" >"$work/.packages"
  rm -rf "$dest"
  mv "$work" "$dest"
  echo "mipsel-sysroot: $dest assembled from ${#debs[@]} packages ($(du -sh "$dest" | cut -f1))"
}

# The old-ABI sysroot: the sysroot above with jsoncpp (from its Debian source package) and
# GoogleTest (from the googletest package's sources, the version libgtest-dev was built from)
# replaced by builds with -D_GLIBCXX_USE_CXX11_ABI=0. Everything else carries no std::string
# in its interface (libmodbus and SQLite are C, Boost.Date_Time is used header-only) and is
# shared by hard links.
old=$dest-oldabi
old_flags="-D_GLIBCXX_USE_CXX11_ABI=0"
gtest_src=/usr/src/googletest
old_stamp_text="jsoncpp $(dpkg-query -W -f='${Version}' libjsoncpp25)
googletest $(dpkg-query -W -f='${Version}' googletest)
flags $old_flags
script $(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"

# Debian's source package of the binary package BINARY, through a private apt state: a
# deb-src entry for the mirror and suite the binary comes from, leaving the machine's own
# sources and lists as they are.
fetch_source() {
  local binary=$1 into=$2 origin mirror suite
  origin=$(apt-cache policy "$binary" | awk '/^ +[0-9]+ https?:/ { print $2, $3; exit }')
  mirror=${origin% *}
  suite=${origin#* }
  suite=${suite%%/*}
  [ -n "$mirror" ] && [ -n "$suite" ] || { echo "mipsel-sysroot: no archive found for $binary" >&2; return 1; }
  local state=$cache/apt-src
  mkdir -p "$state/lists/partial" "$state/cache" "$state/parts"
  echo "deb-src $mirror $suite main" >"$state/sources.list"
  local -a apt=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/parts"
                -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
                -o APT::Sandbox::User=root)
  as_root apt-get "${apt[@]}" update -qq
  (cd "$into" && as_root apt-get "${apt[@]}" source -qq "$binary")
}

cross_build() {
  cmake --no-warn-unused-cli -S "$1" -B "$2" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=mipsel \
    -DCMAKE_C_COMPILER=mipsel-linux-gnu-gcc -DCMAKE_CXX_COMPILER=mipsel-linux-gnu-g++ \
    -DCMAKE_CXX_FLAGS="$old_flags" -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR=lib/$arch-linux-gnu "${@:3}" >/dev/null
  cmake --build "$2" -j"${QLT507D_JOBS:-4}" >/dev/null
  DESTDIR=$work cmake --install "$2" >/dev/null
}

build_old_abi() {
  local stamp=$old/.built libdir
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$old_stamp_text" ] && [ "$(cat "$old/.packages")" = "$stamp_text" ]; then
    echo "mipsel-sysroot: $old is up to date"
    return 0
  fi
  work=$old.new
  local scratch=$old.build
  rm -rf "$work" "$scratch"
  mkdir -p "$scratch/src"
  cp -al "$dest" "$work"
  # Unlinked, not overwritten: the files are hard links into the sysroot above.
  libdir=$work/usr/lib/$arch-linux-gnu
  rm -rf "$work"/usr/include/{json,jsoncpp,gtest,gmock} "$libdir"/lib{jsoncpp,gtest,gmock}* \
    "$libdir"/cmake/{jsoncpp,GTest} "$libdir"/pkgconfig/{jsoncpp,gtest,gtest_main,gmock,gmock_main}.pc
  echo "mipsel-sysroot: building jsoncpp and GoogleTest with $old_flags"
  fetch_source libjsoncpp25 "$scratch/src"
  local jsoncpp_src
  jsoncpp_src=$(find "$scratch/src" -maxdepth 1 -type d -name '*jsoncpp-*' | head -n1)
  cross_build "$jsoncpp_src" "$scratch/jsoncpp" -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF \
    -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON -DJSONCPP_WITH_CMAKE_PACKAGE=ON
  cross_build "$gtest_src" "$scratch/googletest" -DBUILD_GMOCK=ON -DBUILD_SHARED_LIBS=OFF
  # The old ABI must show: no std::__cxx11 in either library.
  if mipsel-linux-gnu-nm -C "$libdir/libjsoncpp.so" "$libdir/libgtest.a" "$libdir/libgmock.a" | grep -q 'std::__cxx11'; then
    echo "mipsel-sysroot: the old-ABI libraries still carry std::__cxx11" >&2
    return 1
  fi
  printf '%s\n' "$old_stamp_text" >"$work/.built"
  rm -rf "$old" "$scratch"
  mv "$work" "$old"
  echo "mipsel-sysroot: $old built"
}

assemble
build_old_abi
