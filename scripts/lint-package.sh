#!/usr/bin/env bash
# lintian on each package given: prints what it finds, fails on any error. The warnings left
# are explained in the README ("Packages and lintian").
set -euo pipefail
status=0
for deb in "$@"; do
  log=$(mktemp)
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$log" 2>&1 || status=1
  # lintian's note that it runs as root is not about the package.
  grep -v '^running with root privileges' "$log" || true
  rm -f "$log"
  [ "$status" -eq 0 ] || { echo "lint-package: lintian finds errors in $(basename "$deb")" >&2; exit 1; }
  echo "lint-package: $(basename "$deb"): no errors"
done
