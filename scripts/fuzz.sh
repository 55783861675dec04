#!/usr/bin/env bash
# Bounded libFuzzer runs of every fuzz target, under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh [SECONDS]    seconds per target, 60 unless given
#
# Each target fuzzes a scratch copy of its seed corpus (build/fuzz/work/), so the committed
# corpus under fuzz/corpus/ never changes; a crash, leak, time-out or broken invariant leaves
# its input in build/fuzz/artifacts/ and makes the script fail. Logs go to build/fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

targets=(fuzz_deviceiocontrol fuzz_initsetting fuzz_loadfromcache fuzz_process_payload)
build=build/fuzz
work=$build/work
artifacts=$build/artifacts
logs=$build/logs

cmake --preset fuzz >/dev/null
# Only the fuzz targets: the rest of the tree is built and tested by the other presets.
cmake --build --preset fuzz --target "${targets[@]}"

rm -rf "$work" "$logs"
mkdir -p "$work" "$artifacts" "$logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  cp -r "fuzz/corpus/$target" "$work/$target"
  log=$logs/$target.log
  status=0
  # The devices print to stdout on every call; libFuzzer reports on stderr.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$work/$target" >/dev/null 2>"$log" || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    printf '%-24s %12s executions in %ss\n' "$target" "${executions:-?}" "$seconds"
  else
    printf '%-24s %12s executions, FINDING (exit %s), log %s\n' "$target" "${executions:-?}" "$status" "$log"
    grep -E 'ERROR|SUMMARY|invariant broken|runtime error|Test unit written' "$log" | head -n 20 || true
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs in $artifacts/" >&2
  exit 1
fi
echo "fuzz: no findings"
