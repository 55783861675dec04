#!/usr/bin/env bash
# Runs every benchmark and prints the table of figures (also kept in BUILD/bench/results/).
#
#   scripts/bench.sh           builds the default preset's benchmark targets, then runs:
#                              1. the micro-benchmarks of the plug-in on the runtime (in-memory line)
#                              2. the scale benchmark, 1 to 1000 meters in one process
#                              3. the poll cycle over a pseudo-terminal to qlt507d-sim, unpaced and
#                                 paced at 9600 baud: qlt507d-host, a bare libmodbus loop, mbpoll;
#                                 their processor time per poll, how late the paced simulator saw
#                                 each request after the line's silence, and the host's heap
#                                 allocations per poll; the paced simulator against its line
#   scripts/bench.sh --quick   fewer repetitions and polls: a check that everything runs
#   scripts/bench.sh --cycle   the poll cycle (3.) and the paced simulator alone; may be given
#                              with --quick
#   scripts/bench.sh --lines   lines in parallel and a dead meter's back-off (4., bench/lines.sh)
#                              alone; may be given with --quick
#   scripts/bench.sh --link    the link at line pace against the bare loop: processor time, system
#                              calls and cycle per poll (bench/link.sh), alone; may be given with --quick
#   scripts/bench.sh --instructions
#                              instructions per poll by callgrind, qlt507d-host against the bare
#                              loop (bench/instructions.sh), alone; not part of the full run
#   scripts/bench.sh --fleet   50 hosts of 8 meters each on one Mosquitto for two minutes
#                              (bench/fleet.sh), alone; not part of the full run; may be given
#                              with --quick (5 hosts, 20 s)
#
# QLT507D_BENCH_BUILD=DIR uses an already configured build directory instead of build/default.
# Figures are ratios to a baseline measured in the same run, or counts; absolute times depend
# on the machine and are kept in the raw files only.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
cycle_only=0
lines_only=0
link_only=0
instructions_only=0
fleet_only=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --cycle) cycle_only=1 ;;
    --lines) lines_only=1 ;;
    --link) link_only=1 ;;
    --instructions) instructions_only=1 ;;
    --fleet) fleet_only=1 ;;
    *) echo "usage: $0 [--quick] [--cycle | --lines | --link | --instructions | --fleet]" >&2; exit 2 ;;
  esac
done
quick_arg=()
[ $quick -eq 1 ] && quick_arg=(--quick)
# A part that runs alone: builds TARGETS in the build directory, prints the table's head and
# hands over to SCRIPT.
run_alone() {  # SCRIPT TARGETS...
  local script=$1
  shift
  build=${QLT507D_BENCH_BUILD:-build/default}
  [ "$build" = build/default ] && cmake --preset default >/dev/null
  cmake --build "$build" -j2 --target "$@" >/dev/null
  echo "| figure | measured | target | met |"
  echo "|---|---|---|---|"
  exec "$script" "$build" "$build/bench/results" "${quick_arg[@]}"
}
[ $lines_only -eq 1 ] && run_alone bench/lines.sh qlt507d-host qlt507d-sim qlt507d
[ $link_only -eq 1 ] && run_alone bench/link.sh qlt507d-host qlt507d-sim qlt507d bare_modbus_loop child_cpu
[ $instructions_only -eq 1 ] && run_alone bench/instructions.sh qlt507d-host qlt507d-sim qlt507d bare_modbus_loop
[ $fleet_only -eq 1 ] && run_alone bench/fleet.sh qlt507d-host qlt507d-sim qlt507d

build=${QLT507D_BENCH_BUILD:-build/default}
if [ "$build" = build/default ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target qlt507d_bench bare_modbus_loop child_cpu qlt507d_heap_preload
else
  cmake --build "$build" -j2 --target qlt507d_bench bare_modbus_loop child_cpu qlt507d_heap_preload
fi
programs=1
cmake --build "$build" -j2 --target qlt507d-host qlt507d-sim qlt507d sim_pace_bench >/dev/null || programs=0

results=$build/bench/results
mkdir -p "$results"
work=$(mktemp -d)
sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ $quick -eq 1 ]; then reps=3 min_time=0.05 rounds=2; else reps=12 min_time=0.2 rounds=5; fi

table=$results/results.md
{
  echo "Run of $(date -u +%Y-%m-%d), $(nproc) processors reported, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), load average $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| figure | measured | target | met |"
  echo "|---|---|---|---|"
} >"$table"

# The value of COLUMN in the median row of BENCHMARK in a CSV file of Google Benchmark.
median() {  # FILE BENCHMARK COLUMN
  awk -F, -v name="$2_median" -v col="$3" '
    /^name,/ { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); idx[h] = i }; next }
    { n = $1; gsub(/"/, "", n); if (n == name && (col in idx)) { print $(idx[col]); exit } }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.3f", a / b }'; }
fmt() { awk -v a="$1" -v d="${2:-2}" 'BEGIN { if (a == "") print "n/a"; else printf("%." d "f", a) }'; }
meets() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
  if (a == "n/a") { print "n/a"; exit }
  ok = (op == "<=") ? (a + 0 <= b + 0) : (op == "==") ? (a + 0 == b + 0) : 0; print ok ? "yes" : "NO" }'; }

if [ $cycle_only -eq 0 ]; then
  # ---- 1 and 2: Google Benchmark. Repetitions of different benchmarks are interleaved at
  # random, so a drift of the machine's speed touches a figure and its baseline alike.
  run_gbench() {  # FILTER OUT.csv
    "$build/bench/qlt507d_bench" --benchmark_filter="$1" --benchmark_repetitions=$reps \
      --benchmark_min_time=$min_time --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true --benchmark_out="$2" --benchmark_out_format=csv
  }
  # Three runs, one for each set of counters a benchmark reports: the operations alone, with
  # their heap traffic; each operation against its baseline in alternating blocks (the ratios
  # the figures are judged by); and the fleets of 1 to 1000 meters.
  echo "== micro-benchmarks"
  run_gbench '^BM_(PollRound|RoundLineAlone|Snapshot|BareFastWriter|InitSetting)' "$results/micro.csv"
  echo "== paired: each operation against its baseline"
  run_gbench '^BM_Pair' "$results/paired.csv"
  echo "== scale"
  run_gbench '^BM_ScaleRounds' "$results/scale.csv"

  m=$results/micro.csv
  pr=$results/paired.csv
  s=$results/scale.csv
  round_allocs=$(median "$m" BM_PollRound allocs)
  r_round=$(fmt "$(median "$pr" BM_PairRoundVsLine ratio)" 3)
  r_801=$(fmt "$(median "$pr" BM_Pair801VsWriter ratio)" 3)

  {
    echo "| heap allocations per poll round | $(fmt "$round_allocs" 3) | 0 | $(meets "$round_allocs" == 0) |"
    echo "| poll round / its output line alone | $r_round | <= 1.5 | $(meets "$r_round" '<=' 1.5) |"
    echo "| 801 on a current document / bare FastWriter of it | $r_801 | <= 1.1 | $(meets "$r_801" '<=' 1.1) |"
    echo "| heap allocations: 801 current; bare writer | $(fmt "$(median "$m" BM_Snapshot801Current allocs)" 1); $(fmt "$(median "$m" BM_BareFastWriter allocs)" 1) | | |"
    echo "| 801 with a rebuild in place / 801 current (paired) | $(fmt "$(median "$pr" BM_Pair801RebuildVsCurrent ratio)" 3) | | |"
    echo "| heap allocations: 801 with a rebuild | $(fmt "$(median "$m" BM_Snapshot801Rebuild allocs)" 1) | | |"
    r_803=$(fmt "$(median "$pr" BM_Pair803VsLine ratio)" 3)
    echo "| 803 / the round's output line alone (paired; 803 prints a line of that kind first) | $r_803 | >= 1 | $(meets 1 '<=' "$r_803") |"
    echo "| heap allocations per 803 | $(fmt "$(median "$m" BM_Snapshot803 allocs)" 3) | | |"
    echo "| InitSetting, mode 3, 20 signals / the round's output line alone (paired; it prints 43 lines) | $(fmt "$(median "$pr" BM_PairInitSettingVsLine ratio)" 1) | | |"
    echo "| heap allocations per InitSetting (20 signals, given again) | $(fmt "$(median "$m" BM_InitSetting20Signals allocs)" 1) | | |"

    b1=$(median "$s" BM_ScaleRounds/1 bytes_per_meter)
    for n in 1 10 100 1000; do
      bn=$(median "$s" BM_ScaleRounds/$n bytes_per_meter)
      echo "| $n meters: heap bytes per meter (ratio to 1 meter) | $(fmt "$bn" 0) ($(ratio "$bn" "$b1")) | flat | $(awk -v r="$(ratio "$bn" "$b1")" 'BEGIN { print (r >= 0.98 && r <= 1.02) ? "yes" : "NO" }') |"
    done
    for n in 1 10 100 1000; do
      tn=$(fmt "$(median "$pr" BM_PairScale/$n ratio)" 3)
      echo "| $n meters: round time per meter / a round of 1 meter; allocations per round | $tn; $(fmt "$(median "$s" BM_ScaleRounds/$n allocs)" 3) | flat; 0 | $(awk -v r="$tn" 'BEGIN { print (r >= 0.9 && r <= 1.1) ? "yes" : "NO" }') |"
    done
  } >>"$table"
fi

# ---- 3: the poll cycle over one pseudo-terminal pair to one qlt507d-sim.
host=$build/controller/qlt507d-host
sim=$build/simulator/qlt507d-sim
bare=$build/bench/bare_modbus_loop
cpu=$build/bench/child_cpu
preload=$(cd "$build/bench" && pwd)/libqlt507d_heap_preload.so
if [ $programs -eq 0 ] || [ ! -x "$host" ] || [ ! -x "$sim" ] || ! command -v mbpoll >/dev/null; then
  echo "poll cycle: qlt507d-host, qlt507d-sim or mbpoll missing; skipped" | tee -a "$table"
  cat "$table"
  exit 0
fi

start_sim() {  # LINK [ARGS...]: starts a simulator, waits for its line
  local link=$1
  shift
  "$sim" --link "$link" --quiet "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pids+=($!)
  for _ in $(seq 100); do [ -e "$link" ] && return 0; sleep 0.05; done
  echo "qlt507d-sim did not start: $(cat "$work/sim.err")" >&2
  exit 1
}

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
# "WALL_US CPU_US" of the last program run through child_cpu.
timed() { awk '{ print $4, $2 }' "$work/cpu"; }

# The host polls back to back (--interval 0) in its leanest mode (--quiet: nothing printed
# per poll, no snapshot request), and once more with its table for each round.

# "WALL_US CPU_US": microseconds from the start of a program until it has done N polls, and
# the processor time (user and system) it used meanwhile.
polls_bare() {
  "$cpu" "$work/cpu" "$bare" "$1" "$2" >/dev/null || { echo "bare_modbus_loop failed" >&2; exit 1; }
  timed
}
polls_host() {  # LINK N STORE [OPTIONS...]
  local link=$1 n=$2 store=$3
  shift 3
  printf '{"devices": [{"dataId": 1, "portSetting": {"device": "%s", "unit": 1}}]}\n' "$link" >"$work/host.json"
  rm -f "$store" "$store-wal" "$store-shm"
  "$cpu" "$work/cpu" "$host" --config "$work/host.json" --store "$store" --interval 0 --rounds "$n" "$@" \
    >/dev/null 2>"$work/host.err" || { echo "qlt507d-host failed: $(cat "$work/host.err")" >&2; exit 1; }
  timed
}
# mbpoll has no poll count: its lines are read as they come (line-buffered) and it is stopped
# after the Nth poll's data, by its process id.
polls_mbpoll() {
  local link=$1 n=$2 count=0 line t0 t1
  t0=$(now_us)
  coproc MB { exec stdbuf -oL mbpoll -m rtu -b 9600 -P none -a 1 -t 4 -0 -r 10 -c 48 -l 10 "$link" 2>&1; }
  local pid=$MB_PID
  while IFS= read -r line <&"${MB[0]}"; do
    if [[ $line == "[10]:"* ]]; then
      count=$((count + 1))
      [ $count -ge "$n" ] && break
    fi
  done
  t1=$(now_us)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ $count -ge "$n" ] || { echo "mbpoll stopped after $count polls" >&2; exit 1; }
  echo $((t1 - t0))
}

# Time per poll: the difference between a long and a short run over the difference of their
# polls, which takes out each program's start-up and set-up. The programs take turns, run by
# run, so that each run's ratio compares programs on the same state of the machine.
# Both wall and processor time per poll are taken so.
cycle() {  # MODE LINK SHORT LONG MB_SHORT MB_LONG
  local mode=$1 link=$2 short=$3 long=$4 mshort=$5 mlong=$6 r a b aw ac bw bc
  : >"$results/cycle-$mode.txt"
  # per poll, in ns, the wall (W) and processor (C) time of a run pair given as "aw ac bw bc"
  per_poll() { read -r aw ac bw bc; echo $(((bw - aw) * 1000 / (long - short))) $(((bc - ac) * 1000 / (long - short))); }
  for r in $(seq $rounds); do
    local pb cb ph ch pt=0 ct=0 pw cw
    read -r pb cb <<<"$(echo "$(polls_bare "$link" "$short") $(polls_bare "$link" "$long")" | per_poll)"
    local disk=$results/history.db
    read -r ph ch <<<"$(echo "$(polls_host "$link" "$short" "$disk" --quiet) $(polls_host "$link" "$long" "$disk" --quiet)" | per_poll)"
    if [ -d /dev/shm ]; then
      local shm=/dev/shm/qlt507d-bench-$$.db
      read -r pt ct <<<"$(echo "$(polls_host "$link" "$short" "$shm" --quiet) $(polls_host "$link" "$long" "$shm" --quiet)" | per_poll)"
      rm -f "$shm" "$shm-wal" "$shm-shm"
    fi
    read -r pw cw <<<"$(echo "$(polls_host "$link" "$short" "$disk") $(polls_host "$link" "$long" "$disk")" | per_poll)"
    rm -f "$disk" "$disk-wal" "$disk-shm"
    a=$(polls_mbpoll "$link" "$mshort"); b=$(polls_mbpoll "$link" "$mlong")
    local pm=$(((b - a) * 1000 / (mlong - mshort)))
    # nanoseconds per poll, wall: bare, host --quiet, host --quiet with its store on tmpfs,
    # mbpoll, host with its table; then processor time: bare, host --quiet, the same on tmpfs,
    # host with its table
    echo "$pb $ph $pt $pm $pw $cb $ch $ct $cw" | tee -a "$results/cycle-$mode.txt"
  done
}
# The ratio of the sums of columns C and D over all runs: processor time per poll at line pace
# varies from run to run with the wake-ups of a byte-by-byte read, which the sums even out.
sum_ratio() { awk -v c="$2" -v d="$3" '{ a += $c; b += $d } END { if (b == 0) print "n/a"; else printf "%.3f", a / b }' "$1"; }
# The median of column C of a file, or of the ratio of column C to column D, run by run.
med_col() {
  awk -v c="$2" -v d="${3:-0}" '{ print d ? $c / $d : $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "== poll cycle, unpaced (ns per poll: bare, host --quiet, the same with its store on tmpfs, mbpoll, host with its table)"
start_sim "$work/meter"
if [ $quick -eq 1 ]; then cycle unpaced "$work/meter" 20 120 5 15; else cycle unpaced "$work/meter" 200 1200 20 120; fi
echo "== poll cycle, paced at 9600 baud, 10 bits a character"
start_sim "$work/paced" --pace 10
if [ $quick -eq 1 ]; then cycle paced "$work/paced" 2 7 2 5; else cycle paced "$work/paced" 3 43 3 13; fi

# How late each program's requests reach the paced line: a fresh paced simulator for each
# program counts, per request, the microseconds its first byte came after the end of the t3.5
# silence that follows the previous answer (0 within the silence), and prints on exit
# "qlt507d-sim: paced requests N, late after silence: total T us, max M us". Without that
# line, the late_us=N fields of its --log are summed; a simulator with neither gives n/a.
lateness() {  # KIND POLLS: prints "REQUESTS TOTAL_US MAX_US", or "n/a"
  local kind=$1 n=$2 link=$work/late-$1 log=$work/late-$1.log pid line
  rm -f "$log"
  "$sim" --link "$link" --pace 10 --log "$log" >"$work/late.out" 2>"$work/late.err" &
  pid=$!
  for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.05; done
  case $kind in
    bare) polls_bare "$link" "$n" >/dev/null ;;
    quiet) polls_host "$link" "$n" "$work/late.db" --quiet >/dev/null ;;
    table) polls_host "$link" "$n" "$work/late.db" >/dev/null ;;
  esac
  rm -f "$work/late.db" "$work/late.db-wal" "$work/late.db-shm"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  line=$(grep -m1 '^qlt507d-sim: paced requests' "$work/late.err" || true)
  if [ -n "$line" ]; then
    echo "$line" | sed -E 's/.*paced requests ([0-9]+), late after silence: total ([0-9]+) us, max ([0-9]+) us.*/\1 \2 \3/'
  elif [ -f "$log" ] && grep -q 'late_us=' "$log"; then
    grep -o 'late_us=[0-9]*' "$log" | awk -F= '{ n++; t += $2; if ($2 > m) m = $2 } END { print n, t, m + 0 }'
  else
    echo n/a
  fi
}
if [ $quick -eq 1 ]; then late_polls=5; else late_polls=40; fi
: >"$results/late-paced.txt"
for kind in bare quiet table; do
  echo "$kind $(lateness $kind $late_polls)" | tee -a "$results/late-paced.txt"
done

# The real host's heap allocations per poll: an unpaced run of N and of 2N polls with the
# heap counter preloaded; the difference over N takes out start-up and shutdown.
heap_polls() {  # N STORE [OPTIONS...]: prints the program's allocation count
  local n=$1 store=$2 out=$work/heap.txt
  shift 2
  rm -f "$out"
  printf '{"devices": [{"dataId": 1, "portSetting": {"device": "%s", "unit": 1}}]}\n' "$work/meter" >"$work/host.json"
  rm -f "$store" "$store-wal" "$store-shm"
  QLT507D_HEAP_COUNT_OUT=$out LD_PRELOAD=$preload \
    "$host" --config "$work/host.json" --store "$store" --interval 0 --rounds "$n" "$@" >/dev/null 2>&1 || true
  rm -f "$store" "$store-wal" "$store-shm"
  # the host's own line is the last: programs it starts (none here) would append before it
  if [ -s "$out" ]; then tail -1 "$out" | awk '{ print $2 }'; else echo n/a; fi
}
heap_per_poll() {  # OPTIONS...
  local a b
  a=$(heap_polls 200 "$work/heap.db" "$@"); b=$(heap_polls 400 "$work/heap.db" "$@")
  if [ "$a" = n/a ] || [ "$b" = n/a ]; then echo n/a; else awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b - a) / 200 }'; fi
}
heap_quiet=$(heap_per_poll --quiet)
heap_table=$(heap_per_poll)
echo "host heap allocations per poll: --quiet $heap_quiet, with its table $heap_table"

# The line's least time for one poll at 9600 baud, 10 bits: 8 + 101 characters and two t3.5,
# which is what the paced simulator takes for one exchange.
line_ns=120833333
u=$results/cycle-unpaced.txt
p=$results/cycle-paced.txt
# "REQUESTS TOTAL MAX" of one program's paced run, as "mean us per request; max us".
late_fig() {
  awk -v k="$1" '$1 == k { if ($2 == "n/a" || $2 == 0) print "n/a (the simulator reports no lateness)"; else printf "%.0f; %d\n", $3 / $2, $4 }' \
    "$results/late-paced.txt"
}
late_max() { awk -v k="$1" '$1 == k { print ($2 == "n/a" || $2 == 0) ? "n/a" : $4 }' "$results/late-paced.txt"; }
{
  echo "| unpaced: qlt507d-host --quiet --interval 0 / bare libmodbus loop (store on disk) | $(fmt "$(med_col "$u" 2 1)" 3) | <= 1.25 | $(meets "$(fmt "$(med_col "$u" 2 1)" 3)" '<=' 1.25) |"
  if [ -d /dev/shm ]; then
    echo "| unpaced: qlt507d-host --quiet --interval 0, store on tmpfs / bare loop | $(fmt "$(med_col "$u" 3 1)" 3) | | |"
  fi
  echo "| unpaced: qlt507d-host --interval 0 with its table / bare loop | $(fmt "$(med_col "$u" 5 1)" 3) | | |"
  echo "| unpaced: mbpoll (-l 10, its least) / bare loop | $(fmt "$(med_col "$u" 4 1)" 3) | | |"
  echo "| unpaced: processor time per poll, qlt507d-host --quiet / bare loop (store on disk; all its threads) | $(sum_ratio "$u" 7 6) | | |"
  if [ -d /dev/shm ]; then
    echo "| unpaced: processor time per poll, qlt507d-host --quiet, store on tmpfs / bare loop | $(sum_ratio "$u" 8 6) | | |"
  fi
  echo "| unpaced: processor time per poll, qlt507d-host with its table / bare loop | $(sum_ratio "$u" 9 6) | | |"
  echo "| paced: bare loop / line minimum 120.8 ms | $(ratio "$(med_col "$p" 1)" $line_ns) | | |"
  echo "| paced: qlt507d-host --quiet / line minimum 120.8 ms (host work inside the silences is not seen) | $(ratio "$(med_col "$p" 2)" $line_ns) | | |"
  echo "| paced: qlt507d-host with its table / line minimum 120.8 ms | $(ratio "$(med_col "$p" 5)" $line_ns) | | |"
  echo "| paced: qlt507d-host --quiet / bare loop | $(fmt "$(med_col "$p" 2 1)" 3) | | |"
  echo "| paced: mbpoll / line minimum 120.8 ms | $(ratio "$(med_col "$p" 4)" $line_ns) | | |"
  r_cpu_q=$(sum_ratio "$p" 7 6)
  echo "| paced: processor time per poll, qlt507d-host --quiet / bare loop (store on disk) | $r_cpu_q | <= 1.25 | $(meets "$r_cpu_q" '<=' 1.25) |"
  if [ -d /dev/shm ]; then
    echo "| paced: processor time per poll, qlt507d-host --quiet, store on tmpfs / bare loop | $(sum_ratio "$p" 8 6) | | |"
  fi
  echo "| paced: processor time per poll, qlt507d-host with its table / bare loop | $(sum_ratio "$p" 9 6) | | |"
  echo "| paced: processor time per poll, bare loop (us) | $(awk -v a="$(med_col "$p" 6)" 'BEGIN { printf "%.0f", a / 1000 }') | | |"
  echo "| paced: request late after the line's silence, mean us; max us: bare loop | $(late_fig bare) | | |"
  lq=$(late_max quiet)
  echo "| paced: the same, qlt507d-host --quiet | $(late_fig quiet) | max <= 1042 (one character) | $(meets "$lq" '<=' 1042) |"
  echo "| paced: the same, qlt507d-host with its table | $(late_fig table) | | |"
  echo "| unpaced: qlt507d-host heap allocations per poll, --quiet; with its table (preloaded counter) | $heap_quiet; $heap_table | | |"
} >>"$table"

# The paced simulator against the line it stands in for: how much later than the line its
# answers come, and how much more lateness it logs than a master's own pause.
echo "== the paced simulator against its line"
if [ $quick -eq 1 ]; then pace_exchanges=10; else pace_exchanges=60; fi
"$build/bench/sim_pace_bench" $pace_exchanges | tee "$results/sim-pace.txt" >>"$table"

if [ $cycle_only -eq 0 ]; then
  echo "== the link at line pace against the bare loop"
  bench/link.sh "$build" "$results" "${quick_arg[@]}" | tee -a "$table"
  echo "== lines in parallel, a dead meter's back-off (paced at 9600 baud)"
  bench/lines.sh "$build" "$results" "${quick_arg[@]}" | tee -a "$table"
fi

echo
cat "$table"
