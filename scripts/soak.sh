#!/usr/bin/env bash
# The soak test's long form: qlt507d-host polls a simulated meter with faults mixed in,
# QLT507D_SOAK_POLLS times (5000 unless set), then the history, the counters and the host's
# resident memory are checked and their figures printed. `make check` runs the short form.
set -euo pipefail
cd "$(dirname "$0")/.."

export QLT507D_SOAK_POLLS="${QLT507D_SOAK_POLLS:-5000}"
cmake --preset default >/dev/null
cmake --build --preset default
# The long form outlasts the preset's time-out for one test.
ctest --preset default -R HostSoak --verbose --timeout 1200
