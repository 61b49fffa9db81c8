#!/usr/bin/env bash
# Throughput and concurrency of orvid-sim on loopback. One simulator runs pinned
# to one core; orvid-load, pinned to another, opens the sessions at once and
# plays command/reply exchanges on all of them, one command outstanding per
# session. Prints the load client's figures and the simulator's CPU time.
#
# Then it starts a fleet of BOARDS boards and measures the time to its
# readiness line (every key made, every board listening, the boards and
# known-boards files written) and its memory; and it plays that fleet, session
# after session as runs of the tool would, from one load client per CPU of
# FLEET_LOAD_CPUS, with the simulator on FLEET_SIM_CPUS (a worker thread each).
#
#   bash bench/sim_bench.sh [BUILD_DIR]      (default: build)
#   SESSIONS=1000 SECONDS_PER_RUN=5 BOARDS=10000 FLEET_SIM_CPUS=0-3 FLEET_LOAD_CPUS=4-7 \
#     bash bench/sim_bench.sh build-sim
set -euo pipefail

build=${1:-build}
sim=$build/src/sim/orvid-sim
load=$build/bench/orvid-load
sessions=${SESSIONS:-1000}
seconds=${SECONDS_PER_RUN:-5}
boards=${BOARDS:-10000}
fleet_sim_cpus=${FLEET_SIM_CPUS:-0-3}
fleet_load_cpus=${FLEET_LOAD_CPUS:-4-7}
sim_cpu=${SIM_CPU:-0}
load_cpu=${LOAD_CPU:-1}
for bin in "$sim" "$load"; do
  [[ -x $bin ]] || { echo "sim_bench: no $bin; build the targets orvid-sim and orvid-load (orvid-load needs -DVELTRAX_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# CPU seconds (user + system) the process has used so far.
cpu_seconds() {
  local stat
  stat=$(cut -d' ' -f14,15 "/proc/$1/stat")
  echo "$stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($1 + $2) / hz }'
}

# Runs one scenario: name, then orvid-sim options.
run() {
  local name=$1 tls=$2 n=$3
  taskset -c "$sim_cpu" "$sim" --port 0 --tls "$tls" >"$work/ready" &
  sim_pid=$!
  for _ in $(seq 100); do grep -q ' port=' "$work/ready" 2>/dev/null && break; sleep 0.05; done
  local port
  port=$(sed -n 's/.* port=\([0-9]*\).*/\1/p' "$work/ready")
  [[ -n $port ]] || { echo "sim_bench: orvid-sim did not get ready" >&2; exit 1; }
  local before after
  before=$(cpu_seconds "$sim_pid")
  echo "== $name: TLS $tls, $n sessions, $seconds s"
  taskset -c "$load_cpu" "$load" --port "$port" --sessions "$n" --seconds "$seconds"
  after=$(cpu_seconds "$sim_pid")
  echo "orvid-sim CPU: $(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", b - a }') s" \
       "(handshakes and exchanges, one core); peak memory: $(awk '/VmHWM/ { print $2, $3 }' "/proc/$sim_pid/status")"
  kill -TERM "$sim_pid"
  wait "$sim_pid"
  sim_pid=
}

echo "orvid-sim benchmark on $(uname -sr), $(nproc) CPUs, $(openssl version | cut -d' ' -f1-2)"
run "many sessions" 1.3 "$sessions"
run "many sessions" 1.2 "$sessions"
run "one session (one command at a time, as the tool plays)" 1.3 1

# The start of a fleet: the time from exec to the readiness line.
echo "== fleet start: $boards boards"
start=$(date +%s%N)
taskset -c "$sim_cpu" "$sim" --boards "$boards" --boards-file "$work/boards" \
  --known-boards "$work/known_boards" >"$work/ready" &
sim_pid=$!
until grep -q ' boards=' "$work/ready" 2>/dev/null; do
  kill -0 "$sim_pid" 2>/dev/null || { echo "sim_bench: the fleet did not start" >&2; exit 1; }
  sleep 0.01
done
ready=$(date +%s%N)
echo "ready after $(awk -v a="$start" -v b="$ready" 'BEGIN { printf "%.2f", (b - a) / 1e9 }') s;" \
     "$(wc -l <"$work/boards") boards, $(cut -d' ' -f2 "$work/known_boards" | sort -u | wc -l) distinct pins;" \
     "peak memory: $(awk '/VmHWM/ { print $2, $3 }' "/proc/$sim_pid/status")"
kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=

# The CPUs of a taskset list such as 4-7 or 4,6,8, one a line.
cpus_of() {
  tr ',' '\n' <<<"$1" | awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }'
}

# A fleet played session after session: each load client keeps 64 sessions
# going, each to the next board, three commands each. The first session of
# every board includes the making of its certificate, unless its worker had
# the time to make it before.
echo "== fleet sessions: $boards boards, simulator on CPUs $fleet_sim_cpus," \
     "load clients on CPUs $fleet_load_cpus, $seconds s"
taskset -c "$fleet_sim_cpus" "$sim" --boards "$boards" --boards-file "$work/boards" >"$work/ready" &
sim_pid=$!
until grep -q ' boards=' "$work/ready" 2>/dev/null; do sleep 0.01; done
before=$(cpu_seconds "$sim_pid")
# Each load client starts at a board of its own, so that they play apart.
load_cpus=($(cpus_of "$fleet_load_cpus"))
loads=()
for i in "${!load_cpus[@]}"; do
  cpu=${load_cpus[$i]}
  taskset -c "$cpu" "$load" --boards-file "$work/boards" --sessions 64 --seconds "$seconds" \
    --first-board $((i * boards / ${#load_cpus[@]})) >"$work/load.$cpu" &
  loads+=($!)
done
wait "${loads[@]}"
after=$(cpu_seconds "$sim_pid")
cat "$work"/load.*
awk '{ n += $3; t = $5 > t ? $5 : t } END { printf "all load clients: %d sessions, %.0f per second\n", n, n / t }' \
  "$work"/load.*
echo "orvid-sim CPU: $(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", b - a }') s" \
     "over $seconds s; peak memory: $(awk '/VmHWM/ { print $2, $3 }' "/proc/$sim_pid/status")"
kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=
