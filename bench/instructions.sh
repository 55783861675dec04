#!/usr/bin/env bash
# Instructions per poll by count (valgrind --tool=callgrind): qlt507d-host --quiet --interval 0
# against the bare libmodbus loop, both on one unpaced qlt507d-sim on a pty, the host's store on
# tmpfs and on disk; then at a 1 s period, and without --quiet (its table, and the snapshot after
# each round). Run by scripts/bench.sh --instructions.
#
#   bench/instructions.sh BUILD_DIR RESULTS_DIR [--quick]
#
# Each program runs N and M polls; (instructions of M - those of N) / (M - N) takes out
# start-up and shutdown. Every thread is counted (the host's line, its store's writer, ...).
# The store's writer commits once a second of wall time, and a program under callgrind runs far
# slower than natively, so these runs make more commits a poll than a native run does; the
# commits are counted (calls of HistoryFile::WriteItems) and printed with the figure.
# Prints table rows (figure | measured | target | met) on stdout; raw figures stay in
# RESULTS_DIR/instructions.txt and, per poll by object and by function, instructions-*.txt.
set -euo pipefail

build=$1
results=$2
quick=0
[ "${3:-}" = --quick ] && quick=1
host=$build/controller/qlt507d-host
sim=$build/simulator/qlt507d-sim
bare=$build/bench/bare_modbus_loop
if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
  echo "| instructions per poll, qlt507d-host --quiet / bare loop | n/a | | skipped: no valgrind |"
  exit 0
fi
mkdir -p "$results"
work=$(mktemp -d)
pids=()
shm=/dev/shm/qlt507d-instr-$$.db
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  rm -f "$shm" "$shm"-* "$shm.sock"
}
trap cleanup EXIT

link=$work/meter
"$sim" --link "$link" --quiet >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.05; done
[ -e "$link" ] || { echo "qlt507d-sim did not start: $(cat "$work/sim.err")" >&2; exit 1; }
printf '{"devices": [{"dataId": 1, "portSetting": {"device": "%s", "unit": 1}}]}\n' "$link" >"$work/host.json"

if [ $quick -eq 1 ]; then short=20 long=120 pshort=2 plong=5; else short=200 long=1200 pshort=3 plong=13; fi

# Uncompressed names, so that the calls of a function can be summed by its name.
grind() {  # OUT PROGRAM [ARGS...]
  local out=$1
  shift
  valgrind --tool=callgrind --compress-strings=no --compress-pos=no --callgrind-out-file="$out" "$@" \
    >/dev/null 2>"$out.err" || { echo "under callgrind, $1 failed: $(tail -5 "$out.err")" >&2; exit 1; }
}
run() {  # KIND N: callgrind's file of one run, $work/KIND-N.cg
  local kind=$1 n=$2 out=$work/$1-$2.cg store
  case $kind in
    bare) grind "$out" "$bare" "$link" "$n" ;;
    tmpfs | disk | period | table)
      if [ "$kind" = disk ]; then store=$results/instructions.db; else store=$shm; fi
      rm -f "$store" "$store"-wal "$store"-shm
      # At a 1 s period each poll meets a commit of its own, as one meter at its default period does.
      interval=0
      [ "$kind" = period ] && interval=1000
      # With its table the host takes the snapshot (801) after each round, as a quiet one does
      # for MQTT or once the control endpoint has asked for one.
      quiet=(--quiet)
      [ "$kind" = table ] && quiet=()
      grind "$out" "$host" --config "$work/host.json" --store "$store" --interval $interval --rounds "$n" "${quiet[@]}"
      rm -f "$store" "$store"-wal "$store"-shm
      ;;
  esac
}
total() { awk '/^summary:/ { print $2; exit }' "$1"; }
# Calls of the functions whose names match PATTERN, from the file's calls= lines.
calls() {  # FILE PATTERN
  awk -v pat="$2" '/^cfn=/ { callee = substr($0, 5) } /^calls=/ { split(substr($0, 7), c, " "); if (callee ~ pat) n += c[1] }
    END { print n + 0 }' "$1"
}
# "IR NAME [OBJECT]" per function, exclusive, read from the file itself: each cost line counts
# for the current object and function, except the line after calls=, which is the callee's.
exclusive() {  # FILE
  awk '/^ob=/ { ob = substr($0, 4); next } /^fn=/ { fn = substr($0, 4); next }
    /^calls=/ { skip = 1; next } /^[0-9]/ { if (skip) { skip = 0; next }; t[fn " [" ob "]"] += $2; next }
    END { for (k in t) print t[k], k }' "$1"
}
# "IR NAME" per function, inclusive, from callgrind_annotate (which names a function's inlined
# parts apart, by their source file).
inclusive() {  # FILE
  callgrind_annotate --threshold=100 --inclusive=yes --auto=no "$1" 2>/dev/null |
    awk '/^ *[0-9][0-9,]* / && !/ => / { ir = $1; gsub(/,/, "", ir); sub(/^ *[0-9][0-9,]* +(\([^)]*\) +)?/, ""); print ir, $0 }'
}
# Per poll: (long - short) / polls, per name, largest first.
per_poll_diff() {  # SHORT_LIST LONG_LIST POLLS
  awk -v polls="$3" 'NR == FNR { ir = $1; $1 = ""; a[$0] += ir; next } { ir = $1; $1 = ""; b[$0] += ir }
    END { for (k in b) { d = (b[k] - a[k]) / polls; if (d >= 1 || d <= -1) printf "%.0f%s\n", d, k }
          for (k in a) if (!(k in b)) printf "%.0f%s\n", -a[k] / polls, k }' "$1" "$2" | sort -k1,1gr
}
# Groups of a per-function list by the object in the name's brackets.
by_object() {
  awk '{ ir = $1; obj = "other"; if (match($0, /\[[^]]*\]$/)) obj = substr($0, RSTART + 1, RLENGTH - 2)
    n = split(obj, parts, "/"); obj = parts[n]
    if (obj ~ /libsqlite3/) g = "SQLite"; else if (obj ~ /libmodbus/) g = "libmodbus"
    else if (obj ~ /^qlt507d\.so/) g = "the plug-in (qlt507d.so)"; else if (obj ~ /libjsoncpp/) g = "jsoncpp"
    else if (obj ~ /libqorhost/) g = "the runtime (libqorhost)"; else if (obj ~ /qlt507d-host/) g = "qlt507d-host"
    else if (obj ~ /^libc\.so|^libc-/) g = "libc"; else if (obj ~ /libstdc\+\+/) g = "libstdc++"
    else if (obj ~ /^ld-linux|^ld-/) g = "the dynamic loader"; else if (obj ~ /bare_modbus_loop/) g = "bare_modbus_loop"
    else g = obj
    t[g] += ir } END { for (g in t) printf "%d %s\n", t[g], g }' | sort -k1,1gr
}

: >"$results/instructions.txt"
for kind in bare tmpfs disk period table; do
  if [ "$kind" = period ]; then n1=$pshort n2=$plong; else n1=$short n2=$long; fi
  run "$kind" "$n1"
  run "$kind" "$n2"
  a=$(total "$work/$kind-$n1.cg")
  b=$(total "$work/$kind-$n2.cg")
  ca=$(calls "$work/$kind-$n1.cg" 'HistoryFile::WriteItems')
  cb=$(calls "$work/$kind-$n2.cg" 'HistoryFile::WriteItems')
  polls=$((n2 - n1))
  echo "$kind $n1 $a $n2 $b $ca $cb" >>"$results/instructions.txt"
  exclusive "$work/$kind-$n1.cg" >"$work/$kind-short.fn"
  exclusive "$work/$kind-$n2.cg" >"$work/$kind-long.fn"
  per_poll_diff "$work/$kind-short.fn" "$work/$kind-long.fn" $polls >"$results/instructions-$kind-functions.txt"
  by_object <"$results/instructions-$kind-functions.txt" >"$results/instructions-$kind-objects.txt"
  if [ "$kind" != bare ]; then
    inclusive "$work/$kind-$n1.cg" >"$work/$kind-short.inc"
    inclusive "$work/$kind-$n2.cg" >"$work/$kind-long.inc"
    per_poll_diff "$work/$kind-short.inc" "$work/$kind-long.inc" $polls >"$results/instructions-$kind-inclusive.txt"
  fi
done

# The rows: instructions per poll over the bare loop's; the commits the runs' difference made.
per() { awk -v k="$1" '$1 == k { printf "%.0f", ($5 - $3) / ($4 - $2) }' "$results/instructions.txt"; }
commits() { awk -v k="$1" '$1 == k { print $7 - $6 " commits in " $4 - $2 " polls" }' "$results/instructions.txt"; }
inc() {  # KIND FUNCTION: inclusive instructions per poll of the function whose name ends so, in the host
  awk -v f="$2" '{ n = $0; sub(/ \[[^]]*\]$/, "", n) } n ~ ("[ :]" f "$") || index(n, " " f "(") || index(n, ":" f "(") { print $1; exit }' \
    "$results/instructions-$1-inclusive.txt"
}
over() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
le() { awk -v r="$1" -v t="$2" 'BEGIN { if (r == "n/a") print "n/a"; else print (r + 0 <= t + 0) ? "yes" : "NO" }'; }
b=$(per bare)
for kind in tmpfs disk; do
  h=$(per "$kind")
  r=$(over "$h" "$b")
  echo "| instructions per poll, qlt507d-host --quiet --interval 0, store on $kind / bare loop ($h / $b; $(commits "$kind")) | $r | <= 28 (one commit a poll, no snapshot) | $(le "$r" 28) |"
done
snap=$(inc tmpfs 'LineWorker::Snapshot')
poll=$(inc tmpfs 'LineWorker::Poll')
writer=$(inc tmpfs 'HistoryStore::Run')
# A quiet host takes no snapshot here; LineWorker::Snapshot then does not appear.
echo "| of it (tmpfs): request 801 after the round, LineWorker::Snapshot inclusive / bare loop (${snap:-0}) | $(over "${snap:-0}" "$b") | | |"
echo "| of it: the line's poll without 801, LineWorker::Poll minus LineWorker::Snapshot / bare loop ($((poll - ${snap:-0}))) | $(over $((poll - ${snap:-0})) "$b") | | |"
w=$(over "$writer" "$b")
# With "commitMs": 0 (a commit for each poll's rows) the writer measures 12.8 times the bare loop.
echo "| of it: the store's writer thread, HistoryStore::Run inclusive / bare loop ($writer) | $w | <= 8 (a commit a poll: 12.8) | $(le "$w" 8) |"
h=$(per period)
pw=$(inc period 'HistoryStore::Run')
echo "| at a 1 s period (--interval 1000, store on tmpfs): qlt507d-host --quiet / bare loop ($h; $(commits period)); its writer / bare loop ($pw) | $(over "$h" "$b"); $(over "$pw" "$b") | | |"
h=$(per table)
ts=$(inc table 'LineWorker::Snapshot')
r=$(over "$h" "$b")
echo "| instructions per poll, qlt507d-host --interval 0 with its table (801 after each round), store on tmpfs / bare loop ($h; $(commits table)); its 801, LineWorker::Snapshot inclusive / bare loop (${ts:-0}) | $r; $(over "${ts:-0}" "$b") | <= 28 | $(le "$r" 28) |"
