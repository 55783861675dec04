#!/usr/bin/env bash
# Lines in parallel and a dead meter's back-off, paced at 9600 8N1 (120.8 ms per 48-register
# read), with qlt507d-host and qlt507d-sim of a configured build. Run by scripts/bench.sh
# (alone with --lines).
#
#   bench/lines.sh BUILD_DIR RESULTS_DIR [--quick]
#
# 1. M = 1, 2, 4, 8 lines of one meter each, polled back to back: the time per poll of a line,
#    from a long and a short run's difference, over the line's least time (120.8 ms).
# 2. One meter at a 0.5 s period with a dead one on its line, against the meter alone: its
#    rounds per second with the dead one over alone.
# 3. 8 meters on one line at a 1 s period, all live, then with one of them dead: the live
#    meters' rounds per second in the second run over the first. Needs a simulator that
#    answers several unit ids on one line (--units); skipped otherwise.
# Prints the table rows (figure | measured | target | met) on stdout; raw figures stay in
# RESULTS_DIR/lines-*.txt.
set -euo pipefail

build=$1
results=$2
quick=0
[ "${3:-}" = --quick ] && quick=1
host=$build/controller/qlt507d-host
sim=$build/simulator/qlt507d-sim
mkdir -p "$results"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start_sim() {  # LINK [ARGS...]: starts a simulator, waits for its line
  local link=$1
  shift
  "$sim" --link "$link" --quiet "$@" >"$work/sim.out" 2>>"$work/sim.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$link" ] && return 0; sleep 0.05; done
  echo "qlt507d-sim did not start: $(cat "$work/sim.err")" >&2
  exit 1
}
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.3f", a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A configuration of one device per LINK given, data ids from 1, unit 1.
lines_config() {
  local id=0 sep=
  printf '{"devices": ['
  for link in "$@"; do
    id=$((id + 1))
    printf '%s{"dataId": %d, "portSetting": {"device": "%s", "unit": 1}}' "$sep" $id "$link"
    sep=", "
  done
  printf ']}\n'
}
# Microseconds for N polls of every device in CONFIG, back to back.
run_host() {  # CONFIG N
  rm -f "$work/store.db"*
  local t0
  t0=$(now_us)
  "$host" --config "$1" --store "$work/store.db" --interval 0 --rounds "$2" --quiet >/dev/null 2>"$work/host.err" ||
    { echo "qlt507d-host failed: $(cat "$work/host.err")" >&2; exit 1; }
  echo $(($(now_us) - t0))
}

line_ns=120833333
if [ $quick -eq 1 ]; then short=2 long=8 reps=2; else short=3 long=23 reps=5; fi
links=()
for i in $(seq 8); do
  start_sim "$work/line$i" --pace 10
  links+=("$work/line$i")
done
for m in 1 2 4 8; do
  lines_config "${links[@]:0:$m}" >"$work/lines$m.json"
  : >"$results/lines-$m.txt"
  for _ in $(seq $reps); do
    a=$(run_host "$work/lines$m.json" $short)
    b=$(run_host "$work/lines$m.json" $long)
    echo $(((b - a) * 1000 / (long - short))) >>"$results/lines-$m.txt"
  done
  r=$(ratio "$(median <"$results/lines-$m.txt")" $line_ns)
  met=$(awk -v r="$r" 'BEGIN { print (r >= 0.98 && r <= 1.02) ? "yes" : "NO" }')
  echo "| paced: poll cycle of each of $m line(s), one meter each, / line minimum 120.8 ms | $r | within 2% | $met |"
done

# A dead meter costs its line a time-out and the silence drained after it (t3.5 + both
# time-outs, about 1.5 s with the default 500 ms each) at every try, and the live meters of a
# full line lose their turns for it. The back-off makes the tries rarer, up to one a minute
# ("offlineRetryMaxMs"), which it reaches about a minute after the meter went offline. So the
# runs with a dead meter are long, and the live rate is taken twice from the same run: from a
# short warm-up on (the whole run, no target) and once the back-off is at its cap (the target).
if [ $quick -eq 1 ]; then span=12 warm=4 settled=6; else span=40 warm=6 dead_span=200 settled=75; fi
[ $quick -eq 1 ] && dead_span=$span

# Runs the host against a paced simulator on one line for SPAN seconds; the round lines stay
# in $work/shared-NAME.out.
run_line() {  # NAME PERIOD_MS DEVICES SPAN [SIM ARGS...]
  local name=$1 period=$2 devices=$3 seconds=$4
  shift 4
  local link=$work/shared-$name
  start_sim "$link" --pace 10 "$@"
  local sim_pid=${pids[-1]}
  local sep= d
  {
    printf '{"devices": ['
    for d in $(seq "$devices"); do
      printf '%s{"dataId": %d, "intervalMs": %d, "portSetting": {"device": "%s", "unit": %d}}' "$sep" $d "$period" "$link" $d
      sep=", "
    done
    printf ']}\n'
  } >"$work/shared.json"
  rm -f "$work/store.db"*
  "$host" --config "$work/shared.json" --store "$work/store.db" --json >"$work/shared-$name.out" 2>"$work/shared.err" &
  local pid=$!
  pids+=($pid)
  sleep "$seconds"
  kill -TERM "$pid"
  wait "$pid" || true
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}

# Rounds per second of the live devices (data ids up to LIVE) in NAME's run, counted from WARM
# seconds after its first poll, from the round lines' start times. A round missed inside the
# span lowers it; the span's ends do not.
live_rate() {  # NAME WARM LIVE
  # Per live device: its rounds after the warm-up over the time from its first to its last;
  # summed. The round lines are FastWriter's compact JSON, one object per line.
  awk -v warm="$2" -v live="$3" '
    function number(key,   at) {
      if (!match($0, "\"" key "\":[0-9]+")) return -1
      at = substr($0, RSTART, RLENGTH); sub(/.*:/, "", at); return at + 0
    }
    /"type":"round"/ && /"source":"poll"/ {
      start = number("startMs"); id = number("dataId")
      if (t0 == "" || start < t0) t0 = start
      if ($0 ~ /"ok":true/ && id >= 1 && id <= live) { n++; ids[n] = id; starts[n] = start }
    }
    END {
      from = t0 + warm * 1000; rate = 0
      for (i = 1; i <= n; i++) {
        if (starts[i] < from) continue
        d = ids[i]; count[d]++
        if (!(d in first)) first[d] = starts[i]
        last[d] = starts[i]
      }
      for (d in count) if (count[d] > 1) rate += (count[d] - 1) * 1000.0 / (last[d] - first[d])
      printf "%.4f\n", rate
    }' "$work/shared-$1.out"
}

# One live meter at 0.5 s with a dead one on its line (121 ms + a 500 ms time-out do not fit in
# 500 ms: without the back-off the live meter would lose about one round in five), against the
# live meter alone on its line.
run_line alone 500 1 "$span"
run_line with-dead 500 2 "$dead_span"
alone=$(live_rate alone "$warm" 1)
: >"$results/lines-one-dead.txt"
for from in "$warm" "$settled"; do
  with_dead=$(live_rate with-dead "$from" 1)
  echo "$from $alone $with_dead" >>"$results/lines-one-dead.txt"
  r=$(ratio "$with_dead" "$alone")
  if [ "$from" = "$warm" ]; then
    echo "| paced: 1 meter at 0.5 s with a dead one on its line, the whole run: its rounds per second / alone | $r | | |"
  else
    met=$(awk -v r="$r" 'BEGIN { print (r >= 0.97) ? "yes" : "NO" }')
    echo "| paced: 1 meter at 0.5 s with a dead one on its line, back-off at its cap: its rounds per second / alone | $r | >= 0.97 | $met |"
  fi
done

if ! "$sim" --help 2>&1 | grep -q -- '--units'; then
  echo "| paced: 8 meters on one line at 1 s, one dead: live rounds per second / all live | n/a | >= 0.97 | skipped: qlt507d-sim has no --units |"
  exit 0
fi

run_line all-live 1000 8 "$span" --units 1-8
run_line one-dead 1000 8 "$dead_span" --units 1-7
all=$(live_rate all-live "$warm" 7)
: >"$results/lines-shared.txt"
for from in "$warm" "$settled"; do
  dead=$(live_rate one-dead "$from" 7)
  echo "$from $all $dead" >>"$results/lines-shared.txt"
  r=$(ratio "$dead" "$all")
  if [ "$from" = "$warm" ]; then
    echo "| paced: 8 meters on one line at 1 s, one dead, the whole run: live rounds per second / all live | $r | | |"
  else
    met=$(awk -v r="$r" 'BEGIN { print (r >= 0.97) ? "yes" : "NO" }')
    echo "| paced: 8 meters on one line at 1 s, one dead, back-off at its cap: live rounds per second / all live | $r | >= 0.97 | $met |"
  fi
done
