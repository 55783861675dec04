#!/usr/bin/env bash
# Runs every benchmark and prints the table of figures (also kept in BUILD/bench/results/).
#
#   scripts/bench.sh           builds the default preset's benchmark targets, then runs:
#                              1. the micro-benchmarks of the plug-in on the runtime (in-memory line)
#                              2. the scale benchmark, 1 to 1000 meters in one process
#                              3. the poll cycle over a pseudo-terminal to qlt507d-sim, unpaced and
#                                 paced at 9600 baud: qlt507d-host, a bare libmodbus loop, mbpoll
#   scripts/bench.sh --quick   fewer repetitions and polls: a check that everything runs
#   scripts/bench.sh --cycle   the poll cycle (3.) alone; may be given with --quick
#   scripts/bench.sh --lines   lines in parallel and a dead meter's back-off (4., bench/lines.sh)
#                              alone; may be given with --quick
#
# QLT507D_BENCH_BUILD=DIR uses an already configured build directory instead of build/default.
# Figures are ratios to a baseline measured in the same run, or counts; absolute times depend
# on the machine and are kept in the raw files only.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
cycle_only=0
lines_only=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --cycle) cycle_only=1 ;;
    --lines) lines_only=1 ;;
    *) echo "usage: $0 [--quick] [--cycle | --lines]" >&2; exit 2 ;;
  esac
done
quick_arg=()
[ $quick -eq 1 ] && quick_arg=(--quick)
if [ $lines_only -eq 1 ]; then
  build=${QLT507D_BENCH_BUILD:-build/default}
  [ "$build" = build/default ] && cmake --preset default >/dev/null
  cmake --build "$build" -j2 --target qlt507d-host qlt507d-sim qlt507d >/dev/null
  echo "| figure | measured | target | met |"
  echo "|---|---|---|---|"
  exec bench/lines.sh "$build" "$build/bench/results" "${quick_arg[@]}"
fi

build=${QLT507D_BENCH_BUILD:-build/default}
if [ "$build" = build/default ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target qlt507d_bench bare_modbus_loop
else
  cmake --build "$build" -j2 --target qlt507d_bench bare_modbus_loop
fi
programs=1
cmake --build "$build" -j2 --target qlt507d-host qlt507d-sim qlt507d >/dev/null || programs=0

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
  line=$(median "$m" BM_RoundLineAlone real_time)
  s801=$(median "$m" BM_Snapshot801Current real_time)
  round_allocs=$(median "$m" BM_PollRound allocs)
  r_round=$(fmt "$(median "$pr" BM_PairRoundVsLine ratio)" 3)
  r_801=$(fmt "$(median "$pr" BM_Pair801VsWriter ratio)" 3)

  {
    echo "| heap allocations per poll round | $(fmt "$round_allocs" 3) | 0 | $(meets "$round_allocs" == 0) |"
    echo "| poll round / its output line alone | $r_round | <= 1.5 | $(meets "$r_round" '<=' 1.5) |"
    echo "| 801 on a current document / bare FastWriter of it | $r_801 | <= 1.1 | $(meets "$r_801" '<=' 1.1) |"
    echo "| heap allocations: 801 current; bare writer | $(fmt "$(median "$m" BM_Snapshot801Current allocs)" 1); $(fmt "$(median "$m" BM_BareFastWriter allocs)" 1) | | |"
    echo "| 801 with a rebuild in place / 801 current | $(ratio "$(median "$m" BM_Snapshot801Rebuild real_time)" "$s801") | | |"
    echo "| heap allocations: 801 with a rebuild | $(fmt "$(median "$m" BM_Snapshot801Rebuild allocs)" 1) | | |"
    echo "| 803 / the round's output line alone | $(ratio "$(median "$m" BM_Snapshot803 real_time)" "$line") | | |"
    echo "| heap allocations per 803 | $(fmt "$(median "$m" BM_Snapshot803 allocs)" 3) | | |"
    echo "| InitSetting, mode 3, 20 signals / the round's output line alone | $(ratio "$(median "$m" BM_InitSetting20Signals real_time)" "$line") | | |"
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

# The host polls back to back (--interval 0) in its leanest mode (--quiet: nothing printed
# per poll, no snapshot request), and once more with its table for each round.

# Microseconds from the start of a program until it has done N polls.
polls_bare() { local t0; t0=$(now_us); "$bare" "$1" "$2" >/dev/null; echo $(($(now_us) - t0)); }
polls_host() {  # LINK N STORE [OPTIONS...]
  local link=$1 n=$2 store=$3 t0
  shift 3
  printf '{"devices": [{"dataId": 1, "portSetting": {"device": "%s", "unit": 1}}]}\n' "$link" >"$work/host.json"
  rm -f "$store" "$store-wal" "$store-shm"
  t0=$(now_us)
  "$host" --config "$work/host.json" --store "$store" --interval 0 --rounds "$n" "$@" >/dev/null 2>"$work/host.err" ||
    { echo "qlt507d-host failed: $(cat "$work/host.err")" >&2; exit 1; }
  echo $(($(now_us) - t0))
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
cycle() {  # MODE LINK SHORT LONG MB_SHORT MB_LONG
  local mode=$1 link=$2 short=$3 long=$4 mshort=$5 mlong=$6 r a b
  : >"$results/cycle-$mode.txt"
  for r in $(seq $rounds); do
    a=$(polls_bare "$link" "$short"); b=$(polls_bare "$link" "$long")
    local pb=$(((b - a) * 1000 / (long - short)))
    local disk=$results/history.db
    a=$(polls_host "$link" "$short" "$disk" --quiet); b=$(polls_host "$link" "$long" "$disk" --quiet)
    local ph=$(((b - a) * 1000 / (long - short)))
    local pt=
    if [ -d /dev/shm ]; then
      a=$(polls_host "$link" "$short" /dev/shm/qlt507d-bench-$$.db --quiet)
      b=$(polls_host "$link" "$long" /dev/shm/qlt507d-bench-$$.db --quiet)
      pt=$(((b - a) * 1000 / (long - short)))
      rm -f /dev/shm/qlt507d-bench-$$.db*
    fi
    a=$(polls_host "$link" "$short" "$disk"); b=$(polls_host "$link" "$long" "$disk")
    local pw=$(((b - a) * 1000 / (long - short)))
    rm -f "$disk" "$disk-wal" "$disk-shm"
    a=$(polls_mbpoll "$link" "$mshort"); b=$(polls_mbpoll "$link" "$mlong")
    local pm=$(((b - a) * 1000 / (mlong - mshort)))
    # nanoseconds per poll: bare, host --quiet, host --quiet with its store on tmpfs, mbpoll,
    # host with its table
    echo "$pb $ph ${pt:-0} $pm $pw" | tee -a "$results/cycle-$mode.txt"
  done
}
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
if [ $quick -eq 1 ]; then cycle paced "$work/paced" 2 7 2 5; else cycle paced "$work/paced" 3 23 3 13; fi

# The line's least time for one poll at 9600 baud, 10 bits: 8 + 101 characters and two t3.5,
# which is what the paced simulator takes for one exchange.
line_ns=120833333
u=$results/cycle-unpaced.txt
p=$results/cycle-paced.txt
within2() { awk -v r="$1" 'BEGIN { print (r >= 0.98 && r <= 1.02) ? "yes" : "NO" }'; }
{
  echo "| unpaced: qlt507d-host --quiet --interval 0 / bare libmodbus loop (store on disk) | $(fmt "$(med_col "$u" 2 1)" 3) | <= 1.25 | $(meets "$(fmt "$(med_col "$u" 2 1)" 3)" '<=' 1.25) |"
  if [ -d /dev/shm ]; then
    echo "| unpaced: qlt507d-host --quiet --interval 0, store on tmpfs / bare loop | $(fmt "$(med_col "$u" 3 1)" 3) | | |"
  fi
  echo "| unpaced: qlt507d-host --interval 0 with its table / bare loop | $(fmt "$(med_col "$u" 5 1)" 3) | | |"
  echo "| unpaced: mbpoll (-l 10, its least) / bare loop | $(fmt "$(med_col "$u" 4 1)" 3) | | |"
  echo "| paced: bare loop / line minimum 120.8 ms | $(ratio "$(med_col "$p" 1)" $line_ns) | | |"
  echo "| paced: qlt507d-host --quiet / line minimum 120.8 ms | $(ratio "$(med_col "$p" 2)" $line_ns) | within 2% | $(within2 "$(ratio "$(med_col "$p" 2)" $line_ns)") |"
  echo "| paced: qlt507d-host with its table / line minimum 120.8 ms | $(ratio "$(med_col "$p" 5)" $line_ns) | | |"
  echo "| paced: qlt507d-host --quiet / bare loop | $(fmt "$(med_col "$p" 2 1)" 3) | | |"
  echo "| paced: mbpoll / line minimum 120.8 ms | $(ratio "$(med_col "$p" 4)" $line_ns) | | |"
} >>"$table"

echo "== lines in parallel, a dead meter's back-off (paced at 9600 baud)"
bench/lines.sh "$build" "$results" "${quick_arg[@]}" | tee -a "$table"

echo
cat "$table"
