#!/usr/bin/env bash
# The whole test gate. Each stage configures, builds and tests one preset; any failure stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { printf '\n==== %s\n' "$*"; }

# The build presets name no job count: cmake --build takes it from here, every core by default.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

preset() {
  local name=$1
  cmake --preset "$name" >/dev/null
  cmake --build --preset "$name"
}

stage "native build and tests"
preset default
ctest --preset default

stage "AddressSanitizer and UndefinedBehaviorSanitizer: every native test"
preset asan
ctest --preset asan

stage "ThreadSanitizer: the concurrency tests"
preset tsan
ctest --preset tsan

stage "mipsel: sysroots (C++11 and old string ABI), cross build, unit tests under qemu"
bash scripts/mipsel-sysroot.sh
preset mipsel
ctest --preset mipsel
bash scripts/check-package.sh build/mipsel

stage "mipsel, pre-C++11 std::string ABI: the plug-in, the runtime and the unit tests under qemu"
preset mipsel-oldabi
ctest --preset mipsel-oldabi
bash scripts/check-package.sh build/mipsel-oldabi

stage "packages installed with apt into fresh minimal Debian roots: the host's (native), the plug-in's (mipsel, under qemu)"
bash scripts/check-host-install.sh build/default
bash scripts/check-plugin-install.sh build/mipsel build/mipsel-oldabi build/default

if [ -x scripts/fuzz.sh ]; then
  stage "fuzz targets, bounded runs under ASan and UBSan"
  bash scripts/fuzz.sh
fi

stage "all stages passed"
