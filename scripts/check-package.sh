#!/usr/bin/env bash
# Packages the plug-in of one build (default: the mipsel build) and checks what a controller
# gets: a package named by its std::string ABI, holding a 32-bit LSB MIPS shared object
# (stripped, exporting get_providers and no other plain symbol) built with that ABI, and
# declaring at least the library versions the object really needs; lintian finds no error in
# it. Prints the stripped size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/mipsel}

fail() { echo "check-package: $*" >&2; exit 1; }

rm -f "$build"/qlt507d-plugin*.deb "$build"/qlt507d-plugin*.tar.gz
(cd "$build" && cpack >/dev/null)
deb=$(ls "$build"/qlt507d-plugin-*_*.deb)
tgz=$(ls "$build"/qlt507d-plugin-*.tar.gz)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
so="$unpacked/usr/lib/qor/plugins/qlt507d.so"
package=$(dpkg-deb -f "$deb" Package)
contents=$(tar tzf "$tgz")
grep -q 'usr/lib/qor/plugins/qlt507d.so$' <<<"$contents"
grep -q "usr/share/doc/$package/README.md\$" <<<"$contents"
for f in README.md copyright changelog.gz; do
  [ -f "$unpacked/usr/share/doc/$package/$f" ] || fail "$(basename "$deb") lacks /usr/share/doc/$package/$f"
done

description=$(file -b "$so")
echo "package: $(basename "$deb"): $description"
case "$(dpkg-deb -f "$deb" Architecture)" in
  mipsel)
    case "$description" in
      *"ELF 32-bit LSB shared object, MIPS"*stripped*) ;;
      *) fail "not a stripped 32-bit LSB MIPS shared object" ;;
    esac
    tools=mipsel-linux-gnu-
    # The baseline the README states: o32, MIPS32r2, hard float.
    grep -q 'o32, mips32r2' <<<"$(${tools}readelf -h "$so")" || fail "not an o32 MIPS32r2 object"
    grep -q 'Tag_GNU_MIPS_ABI_FP: Hard float' <<<"$(${tools}readelf -A "$so")" || fail "not a hard-float object"
    ;;
  *) tools= ;;
esac
cmake -DNM="${tools}nm" -DLIBRARY="$so" -P tests/plugin/CheckExports.cmake

# The name says the string ABI; the library's own symbols say which one it was built with.
symbols=$("${tools}nm" -DC "$so")
if grep -q 'std::__cxx11' <<<"$symbols"; then abi=cxx11abi; else abi=oldabi; fi
[ "$package" = "qlt507d-plugin-$abi" ] || fail "$package holds a library with the $abi string ABI"

# Declared Depends against what the library's symbol versions need.
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: Depends: $depends"
needs=$(cmake -DOBJDUMP="${tools}objdump" -DLIBRARY="$so" -DARCH="$(dpkg --print-architecture)" \
          -P cmake/PrintPluginNeeds.cmake 2>&1) || fail "cannot read the library's needs: $needs"
for need in $needs; do
  name=${need%%>=*}
  least=${need#*>=}
  declared=$(tr ',' '\n' <<<"$depends" | awk -v n="$name" '
    { sub(/^ +/, "") }
    $1 == n && /\(>= / { v = $0; sub(/^[^(]*\(>= */, "", v); sub(/\).*$/, "", v); print v }')
  [ -n "$declared" ] || fail "$package does not declare a version of $name; the library needs $name >= $least"
  dpkg --compare-versions "$declared" ge "$least" ||
    fail "$package declares $name >= $declared; the library needs $name >= $least"
done
echo "package: the library needs" $needs
bash scripts/lint-package.sh "$deb"
echo "package: stripped qlt507d.so is $(stat -c %s "$so") bytes"
