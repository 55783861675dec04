#!/usr/bin/env bash
# A fleet on one broker: H qlt507d-host processes, each polling 8 simulated meters (one
# qlt507d-sim per host answering units 1 to 8) once a second and reporting them to one
# Mosquitto on loopback, with one subscriber to every host's rounds. Run by scripts/bench.sh
# --fleet.
#
#   bench/fleet.sh BUILD_DIR RESULTS_DIR [--quick]
#
# 50 hosts for 120 s after a 10 s warm-up (--quick: 5 hosts, 20 s after 5 s). Checks that every
# round each host made (its counters at the end) reached the subscriber, in order; measures the
# round-to-subscriber latency (the subscriber's receive time less the message's "time", one
# clock), and the processor time and peak memory of the broker, of each host and of each
# simulator over the measured span. Prints the table rows (figure | measured | target | met) on
# stdout; raw figures stay in RESULTS_DIR/fleet-*.txt.
set -euo pipefail
export LC_ALL=C  # a decimal point in $EPOCHREALTIME

build=$1
results=$2
quick=0
[ "${3:-}" = --quick ] && quick=1
if [ $quick -eq 1 ]; then hosts=5 warm=5 span=20; else hosts=50 warm=10 span=120; fi
meters=8
host=$build/controller/qlt507d-host
sim=$build/simulator/qlt507d-sim
for program in "$host" "$sim" /usr/sbin/mosquitto mosquitto_sub; do
  command -v "$program" >/dev/null || { echo "fleet: $program missing" >&2; exit 1; }
done
mkdir -p "$results"
work=$(mktemp -d)
host_pids=() sim_pids=() other_pids=()
stop() {  # PID...: SIGTERM, then SIGKILL after 10 s; each waited for
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
cleanup() {
  stop "${host_pids[@]}" "${sim_pids[@]}" "${other_pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

# "TICKS PEAK_KB": a process's processor time so far (user and system, all its threads, in clock
# ticks) and its peak resident memory.
usage_of() {
  local pid=$1
  echo "$(awk '{ print $14 + $15 }' "/proc/$pid/stat") $(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")"
}
# One line per process: "NAME TICKS PEAK_KB". A host that has ended fails the run.
snapshot() {  # FILE
  local i
  for i in $(seq "$hosts"); do
    kill -0 "${host_pids[$((i - 1))]}" 2>/dev/null ||
      { echo "fleet: host $i ended: $(tail -3 "$work/host$i.err")" >&2; exit 1; }
  done
  {
    echo "broker $(usage_of "$broker_pid")"
    for i in $(seq "$hosts"); do
      echo "host$i $(usage_of "${host_pids[$((i - 1))]}")"
      echo "sim$i $(usage_of "${sim_pids[$((i - 1))]}")"
    done
  } >"$1"
}
now() { local t=$EPOCHREALTIME; echo "$t"; }

# The broker, on a port the kernel hands out.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  echo "listener $port 127.0.0.1"
  echo "allow_anonymous true"
  [ "$(id -u)" -eq 0 ] && echo "user root"
} >"$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
other_pids+=("$broker_pid")
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
for _ in $(seq 100); do accepts && break; sleep 0.05; done
accepts || { echo "fleet: mosquitto did not start: $(cat "$work/mosquitto.log")" >&2; exit 1; }

# The subscriber takes every host's rounds and MQTT counters; it ends by itself at the latest
# a minute after the run should have, or after twice the messages the run can make.
limit=$((hosts * meters * (warm + span + 60) * 2))
mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -i fleet-subscriber -t 'fleet/+/+/round' -t 'fleet/+/counters' \
  -F '%U %t %p' -C "$limit" -W $((warm + span + 120)) >"$work/received.txt" 2>"$work/subscriber.err" &
subscriber_pid=$!
other_pids+=("$subscriber_pid")

config() {  # I: host I's configuration, its 8 meters on its own simulator
  local i=$1 d sep=
  printf '{"devices": ['
  for d in $(seq $meters); do
    printf '%s{"dataId": %d, "portSetting": {"device": "%s", "unit": %d}}' "$sep" "$d" "$work/line$i" "$d"
    sep=", "
  done
  printf '], "mqtt": {"host": "127.0.0.1", "port": %d, "clientId": "fleet-host%d", "topicPrefix": "fleet/host%d"}}\n' \
    "$port" "$i" "$i"
}
for i in $(seq "$hosts"); do
  "$sim" --link "$work/line$i" --units 1-$meters --quiet >"$work/sim$i.out" 2>"$work/sim$i.err" &
  sim_pids+=($!)
done
for i in $(seq "$hosts"); do
  for _ in $(seq 100); do [ -e "$work/line$i" ] && break; sleep 0.05; done
  [ -e "$work/line$i" ] || { echo "fleet: simulator $i did not start: $(cat "$work/sim$i.err")" >&2; exit 1; }
  config "$i" >"$work/host$i.json"
done
started=$(now)
for i in $(seq "$hosts"); do
  "$host" --config "$work/host$i.json" --store "$work/host$i.db" --control-socket "$work/host$i.sock" \
    --json --quiet --log-level warning >"$work/host$i.out" 2>"$work/host$i.err" &
  host_pids+=($!)
done

sleep "$warm"
from=$(now)
snapshot "$work/usage-from.txt"
sleep "$span"
to=$(now)
snapshot "$work/usage-to.txt"
load=$(cut -d' ' -f1-3 /proc/loadavg)

# Each host sends what it still holds, then ends; the subscriber gets a little longer.
stop "${host_pids[@]}"
host_pids=()
sleep 2
stop "$subscriber_pid"
stop "$broker_pid"
other_pids=()
stop "${sim_pids[@]}"
sim_pids=()

cp "$work/usage-from.txt" "$results/fleet-usage-from.txt"
cp "$work/usage-to.txt" "$results/fleet-usage-to.txt"
cat "$work"/host*.err >"$results/fleet-hosts.err" 2>/dev/null || true
/usr/bin/python3 - "$work" "$results" "$hosts" "$meters" "$started" "$from" "$to" "$(getconf CLK_TCK)" "$load" <<'EOF'
import datetime, json, statistics, sys

work, results, hosts, meters = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
started, since, until, tick, load = float(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8]), sys.argv[9]
span = until - since

# What each host says it made: the counters line of each device at the end.
made = {}
for i in range(1, hosts + 1):
    with open(f"{work}/host{i}.out") as out:
        for line in out:
            row = json.loads(line)
            if row.get("type") == "counters":
                made[(f"host{i}", row["dataId"])] = row["counters"]["rounds"]

seen = {}       # (host, dataId) -> seq in the order received
latency = []    # ms, rounds of the measured span
latest = 0.0    # ms, any round
dropped = {}    # host -> the MQTT queue's dropped count in its last counters message
each = open(f"{results}/fleet-received.txt", "w")
each.write("host dataId seq seconds_after_start latency_ms\n")
for line in open(f"{work}/received.txt", encoding="utf-8"):
    received, topic, payload = line.rstrip("\n").split(" ", 2)
    parts = topic.split("/")
    message = json.loads(payload)
    if parts[-1] == "counters":
        dropped[parts[1]] = message["mqtt"]["dropped"]
        continue
    seen.setdefault((parts[1], int(parts[2])), []).append(message["seq"])
    stamp = datetime.datetime.strptime(message["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
    stamp = stamp.replace(tzinfo=datetime.timezone.utc).timestamp()
    ms = (float(received) - stamp) * 1000
    each.write(f"{parts[1]} {parts[2]} {message['seq']} {stamp - started:.3f} {ms:.1f}\n")
    latest = max(latest, ms)
    if since <= stamp < until:
        latency.append(ms)

each.close()
lost = twice = disorder = 0
with open(f"{results}/fleet-rounds.txt", "w") as out:
    out.write("host dataId made received lost twice out_of_order\n")
    for key in sorted(made):
        seqs = seen.get(key, [])
        disorder_here = sum(1 for a, b in zip(seqs, seqs[1:]) if b < a)
        lost_here = len(set(range(1, made[key] + 1)) - set(seqs))
        twice_here = len(seqs) - len(set(seqs))
        lost, twice, disorder = lost + lost_here, twice + twice_here, disorder + disorder_here
        out.write(f"{key[0]} {key[1]} {made[key]} {len(seqs)} {lost_here} {twice_here} {disorder_here}\n")
foreign = sorted(set(seen) - set(made))
rounds = sum(made.values())

def usage(path):
    table = {}
    for line in open(path):
        name, ticks, peak = line.split()
        table[name] = (int(ticks), int(peak))
    return table
first, last = usage(f"{work}/usage-from.txt"), usage(f"{work}/usage-to.txt")
def share(name):  # % of one core over the measured span
    return (last[name][0] - first[name][0]) / tick / span * 100
def mib(name):
    return last[name][1] / 1024
host_names = [f"host{i}" for i in range(1, hosts + 1)]
sim_names = [f"sim{i}" for i in range(1, hosts + 1)]
with open(f"{results}/fleet-usage.txt", "w") as out:
    out.write("process cpu_percent_of_one_core peak_rss_mib\n")
    for name in ["broker"] + host_names + sim_names:
        out.write(f"{name} {share(name):.2f} {mib(name):.1f}\n")
with open(f"{results}/fleet-latency.txt", "w") as out:
    out.write("\n".join(f"{ms:.1f}" for ms in latency) + "\n")

latency.sort()
def quantile(q):
    return latency[min(len(latency) - 1, int(q * len(latency)))] if latency else float("nan")
p50, p99 = quantile(0.5), quantile(0.99)
span_rounds = len(latency)
broker_us = (last["broker"][0] - first["broker"][0]) / tick * 1e6 / max(1, span_rounds)
host_cpu = sorted(share(n) for n in host_names)
host_us = statistics.median((last[n][0] - first[n][0]) / tick * 1e6 / (meters * span) for n in host_names)
host_mem = sorted(mib(n) for n in host_names)
sim_cpu = sorted(share(n) for n in sim_names)
def verdict(ok):
    return "yes" if ok else "NO"
delivered = lost == 0 and disorder == 0 and not foreign and len(made) == hosts * meters
print(f"| fleet: {hosts} hosts x {meters} meters at 1 s, one broker; measured {span:.0f} s after {since - started:.0f} s (load average at the end {load}) | | | |")
print(f"| rounds the hosts made (their counters); of them received by the subscriber | {rounds}; {rounds - lost} | all | {verdict(lost == 0)} |")
print(f"| rounds lost; out of order; received twice (QoS 1 may) | {lost}; {disorder}; {twice} | 0; 0 | {verdict(delivered)} |")
print(f"| MQTT messages the hosts' queues dropped (their last counters) | {sum(dropped.values())} (from {len(dropped)} hosts) | 0 | {verdict(sum(dropped.values()) == 0)} |")
print(f"| round to subscriber, ms: median; 99th percentile; largest ({span_rounds} rounds of the span) | {p50:.1f}; {p99:.1f}; {latency[-1] if latency else float('nan'):.1f} | 99th < 1000 (one period) | {verdict(p99 < 1000)} |")
print(f"| round to subscriber, largest of the whole run, connections included (ms) | {latest:.1f} | | |")
print(f"| broker: processor time, % of one core; per round (us) | {share('broker'):.2f}; {broker_us:.0f} | | |")
print(f"| broker: peak resident memory (MiB) | {mib('broker'):.1f} | | |")
print(f"| each host: processor time, % of one core, median; largest; per round, median (us) | {statistics.median(host_cpu):.2f}; {host_cpu[-1]:.2f}; {host_us:.0f} | | |")
print(f"| each host: peak resident memory (MiB), median; largest | {statistics.median(host_mem):.1f}; {host_mem[-1]:.1f} | | |")
print(f"| each simulator (8 meters, unpaced): processor time, % of one core, median | {statistics.median(sim_cpu):.2f} | | |")
EOF
