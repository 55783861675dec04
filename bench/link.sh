#!/usr/bin/env bash
# The link's cost at line pace, side by side with the bare libmodbus loop, on one qlt507d-sim
# paced at 9600 8N1 (--pace 10: 120.8 ms per 48-register read). Run by scripts/bench.sh (alone
# with --link).
#
#   bench/link.sh BUILD_DIR RESULTS_DIR [--quick]
#
# The bare loop (bare_modbus_loop) and qlt507d-host --quiet --interval 0 take turns, a short and
# a long run each, R times; each run's difference over the difference of its polls gives:
# 1. processor time per poll, user and system, all threads (child_cpu, wait4's rusage): the
#    host's over the bare loop's, from the sums over the R turns;
# 2. the poll cycle, wall time per poll, over the line's least time;
# 3. system calls per poll, from one more short and long run of each under strace -f: all the
#    host's threads, and its line's thread alone (the one that sleeps for the frame's line
#    time), which leaves out the store writer's commit once a second.
# Prints the table rows (figure | measured | target | met) on stdout; raw figures stay in
# RESULTS_DIR/link-*.txt.
set -euo pipefail

build=$1
results=$2
quick=0
[ "${3:-}" = --quick ] && quick=1
host=$build/controller/qlt507d-host
sim=$build/simulator/qlt507d-sim
bare=$build/bench/bare_modbus_loop
cpu=$build/bench/child_cpu
for p in "$host" "$sim" "$bare" "$cpu"; do [ -x "$p" ] || { echo "link: $p missing" >&2; exit 1; }; done
command -v strace >/dev/null || { echo "link: strace missing (scripts/setup.sh installs it)" >&2; exit 1; }
mkdir -p "$results"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  [ "$store_dir" = "$work" ] || rm -rf "$store_dir"
}
trap cleanup EXIT

# The host's own time a poll is small beside its start-up's spread: long runs, and its store on
# tmpfs where there is one.
if [ $quick -eq 1 ]; then turns=2 short=3 long=23; else turns=5 short=3 long=83; fi
store_dir=$work
[ -d /dev/shm ] && store_dir=$(mktemp -d /dev/shm/qlt507d-link-XXXXXX)
line=$work/paced
"$sim" --link "$line" --quiet --pace 10 >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -e "$line" ] && break; sleep 0.05; done
[ -e "$line" ] || { echo "qlt507d-sim did not start: $(cat "$work/sim.err")" >&2; exit 1; }
printf '{"devices": [{"dataId": 1, "portSetting": {"device": "%s", "unit": 1}}]}\n' "$line" >"$work/host.json"

# The command line of a run of N polls: bare N, or host N.
run_of() {
  if [ "$1" = bare ]; then
    echo "$bare $line $2"
  else
    rm -f "$store_dir/store.db"*
    echo "$host --config $work/host.json --store $store_dir/store.db --interval 0 --rounds $2 --quiet"
  fi
}
# "WALL_US CPU_US" of a run of N polls.
timed() {  # bare|host N
  # shellcheck disable=SC2046
  "$cpu" "$work/cpu" $(run_of "$1" "$2") >/dev/null 2>"$work/run.err" || { echo "$1 failed: $(cat "$work/run.err")" >&2; exit 1; }
  awk '{ print $4, $2 }' "$work/cpu"
}
# System calls of a run of N polls: "ALL LINE_THREAD".
calls() {  # bare|host N
  # shellcheck disable=SC2046
  strace -f -qq -o "$work/trace" $(run_of "$1" "$2") >/dev/null 2>"$work/run.err" || { echo "$1 failed under strace: $(cat "$work/run.err")" >&2; exit 1; }
  awk '$2 !~ /^<\.\.\./ { all++; n[$1]++ } /clock_nanosleep/ { s[$1]++ }
       END { best = ""; for (t in s) if (best == "" || s[t] > s[best]) best = t; print all, (best == "" ? all : n[best]) }' "$work/trace"
}

: >"$results/link-turns.txt"
for _ in $(seq $turns); do
  read -r bw0 bc0 <<<"$(timed bare $short)"
  read -r bw1 bc1 <<<"$(timed bare $long)"
  read -r hw0 hc0 <<<"$(timed host $short)"
  read -r hw1 hc1 <<<"$(timed host $long)"
  d=$((long - short))
  # per poll, in µs: bare wall, bare cpu, host wall, host cpu
  echo "$(((bw1 - bw0) / d)) $(((bc1 - bc0) / d)) $(((hw1 - hw0) / d)) $(((hc1 - hc0) / d))" | tee -a "$results/link-turns.txt" >&2
done
read -r ba0 _ <<<"$(calls bare $short)"
read -r ba1 _ <<<"$(calls bare $long)"
read -r ha0 hl0 <<<"$(calls host $short)"
read -r ha1 hl1 <<<"$(calls host $long)"
per() { awk -v a="$1" -v b="$2" -v d=$((long - short)) 'BEGIN { printf "%.1f", (b - a) / d }'; }
bare_calls=$(per "$ba0" "$ba1")
host_calls=$(per "$ha0" "$ha1")
line_calls=$(per "$hl0" "$hl1")
echo "calls per poll: bare $bare_calls, host $host_calls, its line's thread $line_calls" >"$results/link-calls.txt"

t=$results/link-turns.txt
cpu_ratio=$(awk '{ b += $2; h += $4 } END { printf "%.3f", h / b }' "$t")
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
line_us=120833
host_cycle=$(awk -v l=$line_us '{ print $3 / l }' "$t" | median)
bare_cycle=$(awk -v l=$line_us '{ print $1 / l }' "$t" | median)
bare_cpu=$(awk '{ print $2 }' "$t" | median)
meets() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 <= b + 0) ? "yes" : "NO" }'; }
echo "| paced: processor time per poll, qlt507d-host --quiet / bare libmodbus loop (sums of $turns turns) | $cpu_ratio | <= 0.3 | $(meets "$cpu_ratio" 0.3) |"
echo "| paced: processor time per poll, bare loop (us, median) | $bare_cpu | | |"
echo "| paced: system calls per poll, qlt507d-host --quiet, its line's thread | $line_calls | <= 12 | $(meets "$line_calls" 12) |"
echo "| paced: system calls per poll, qlt507d-host --quiet, all threads (the store's commit once a second among them); bare loop | $host_calls; $bare_calls | | |"
echo "| paced: poll cycle, qlt507d-host --quiet / line minimum 120.8 ms (median of $turns) | $(printf '%.3f' "$host_cycle") | <= 1.02 | $(meets "$host_cycle" 1.02) |"
echo "| paced: poll cycle, bare loop / line minimum | $(printf '%.3f' "$bare_cycle") | | |"
