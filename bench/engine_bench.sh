#!/usr/bin/env bash
# The fleet's engines side by side, in one run, against one orvid-sim: what
# the machine can do in TLS sessions a second (the load client, one per CPU,
# each session a handshake, the declaration, three commands and a close),
# then the same boards played by veltrax-fleet --engine=fork and
# --engine=exec, and the ratios of the fork engine's goals:
#   - its rate over the machine's (goal: at least 0.5), beside the rate of
#     the floor (bench/fork_floor.cc: a fresh forked process per board that
#     does nothing but its session) over the machine's: the most that one
#     process per board can reach here,
#   - its wall time over the exec engine's (goal: at most 0.5),
#   - the CPU per board of the fleet and all its children (goal: at most 4 ms),
#   - that CPU per board at 100 (ten runs of them), 1,000 and all boards
#     (goal: within 1.1),
#   - SLOW_BOARDS boards whose first reply takes 2 s, all at once: the wall
#     time over the ideal 2 s (goal: at most 1.5), and the proportional set
#     size of each running child (goal: at most 0.5 MiB).
#
# The machine's rate and the fork engine's are taken in turns, ROUNDS times,
# and so are the three fleet sizes: a machine like this one drifts by more
# than a tenth from one minute to the next, so each ratio is the median of
# its rounds, each round measured side by side.
#
#   bash bench/engine_bench.sh [BUILD_DIR]        (default: build)
#   BOARDS=10000 JOBS=256 LOAD_SECONDS=5 SLOW_BOARDS=2000 ROUNDS=3 bash bench/engine_bench.sh
set -euo pipefail

build=${1:-build}
boards=${BOARDS:-10000}
jobs=${JOBS:-256}
load_seconds=${LOAD_SECONDS:-5}
slow_boards=${SLOW_BOARDS:-2000}
rounds=${ROUNDS:-3}
sim=$build/src/sim/orvid-sim
load=$build/bench/orvid-load
floor=$build/bench/fork-floor
fleet=$build/veltrax-fleet
for bin in "$sim" "$load" "$floor" "$fleet" "$build/veltrax"; do
  [[ -x $bin ]] || { echo "engine_bench: no $bin; build with -DVELTRAX_BENCH=ON first" >&2; exit 2; }
done
case $fleet in /*) ;; *) fleet=$PWD/$fleet ;; esac

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_sim() {  # boards rules
  printf '%s' "$2" >"$work/rules"
  # The last simulator's files are not taken for this one's.
  rm -f "$work/ready" "$work/boards" "$work/known"
  "$sim" --boards "$1" --boards-file "$work/boards" --known-boards "$work/known" \
    --rules "$work/rules" >"$work/ready" &
  sim_pid=$!
  local tries=0
  until grep -q ' boards=' "$work/ready" 2>/dev/null; do
    (( ++tries > 600 )) && { echo "engine_bench: orvid-sim did not get ready" >&2; exit 1; }
    sleep 0.1
  done
}

stop_sim() {
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=
}

export VELTRAX_TRUST=strict VELTRAX_KNOWN_BOARDS=$work/known
unset VELTRAX_RESULT

# One fleet run over the first n boards: prints "wall_s cpu_s", the CPU being
# the fleet's and every child's it waited for (its helper's children
# included); every board must succeed.
run_fleet() {  # engine n jobs
  head -n "$2" "$work/boards" >"$work/these"
  rm -rf "$work/logs" "$work/out.json"
  local times status=0
  times=$( { time (cd "$work" && "$fleet" --engine="$1" --jobs "$3" \
    --logs logs --json out.json --progress=never these script.xml >"$work/summary"); } 2>&1 ) ||
    status=$?
  local ok
  ok=$(grep -c '"outcome":"ok"' "$work/out.json" || true)
  if (( status != 0 || ok != $2 )); then
    echo "engine_bench: --engine=$1 ended with status $status, $ok of $2 boards ok" >&2
    head -5 "$work/summary" >&2
    exit 1
  fi
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$times"
}

# The wall time, then the CPU time of the run and every process it waited for.
TIMEFORMAT='%R %U %S'

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
per_board_ms() { awk -v c="$1" -v n="$2" 'BEGIN { printf "%.2f", c * 1000 / n }'; }

cpus=$(nproc)
echo "veltrax-fleet engines on $(uname -sr), $cpus CPUs, $(openssl version | cut -d' ' -f1-2)," \
  "load average $(cut -d' ' -f1 /proc/loadavg) at the start"
printf '<GET_FW_VERSION/>\n<SET_POWER STATE="on"/>\n<END_QUARN/>\n' >"$work/script.xml"

start_sim "$boards" ""
# Every board's certificate is made on its first session: one fleet run first,
# so that every measured run meets ready boards.
run_fleet fork "$boards" "$jobs" >/dev/null

# The machine's TLS sessions a second: one load client per CPU.
machine_rate() {
  local pids=() i
  for ((i = 0; i < cpus; i++)); do
    "$load" --boards-file "$work/boards" --sessions 64 --seconds "$load_seconds" \
      --first-board $((i * boards / cpus)) >"$work/load.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  awk '{ n += $3; t = $5 > t ? $5 : t } END { printf "%.0f", n / t }' "$work"/load.*
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The floor's run over all boards: prints "wall_s cpu_s".
run_floor() {
  local times
  times=$( { time "$floor" "$work/boards" "$jobs" >"$work/floor.out"; } 2>&1 )
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$times"
}

echo "== the machine ($cpus load clients, 64 sessions each, $load_seconds s), the floor, then" \
  "$boards boards, three commands each, --jobs $jobs, strict trust, --engine=fork; $rounds rounds"
rate_ratios=() floor_ratios=() fork_cpus=() fork_times=()
for ((r = 1; r <= rounds; r++)); do
  machine=$(machine_rate)
  read -r floor_s floor_cpu <<<"$(run_floor)"
  read -r fork_s fork_cpu <<<"$(run_fleet fork "$boards" "$jobs")"
  floor_rate=$(awk -v n="$boards" -v s="$floor_s" 'BEGIN { printf "%.0f", n / s }')
  fork_rate=$(awk -v n="$boards" -v s="$fork_s" 'BEGIN { printf "%.0f", n / s }')
  floor_ratios+=("$(ratio "$floor_rate" "$machine")")
  rate_ratios+=("$(ratio "$fork_rate" "$machine")")
  fork_cpus+=("$(per_board_ms "$fork_cpu" "$boards")")
  fork_times+=("$fork_s")
  echo "round $r: machine $machine TLS sessions/s;" \
    "floor $floor_rate boards/s, $(per_board_ms "$floor_cpu" "$boards") ms CPU a board;" \
    "fork $fork_s s, $fork_rate boards/s, ${fork_cpus[-1]} ms CPU a board;" \
    "ratios ${floor_ratios[-1]} and ${rate_ratios[-1]}"
done
fork_s=$(median "${fork_times[@]}")
read -r exec_s exec_cpu <<<"$(run_fleet exec "$boards" "$jobs")"
echo "exec: $exec_s s, $(awk -v n="$boards" -v s="$exec_s" 'BEGIN { printf "%.0f", n / s }') boards/s," \
  "$(per_board_ms "$exec_cpu" "$boards") ms CPU a board (fork, median: $fork_s s)"

echo "== the cost from 100 boards up, --engine=fork; $rounds rounds"
# A fleet of fewer than 1,000 boards is played again until 1,000 have been:
# one run of 100 boards takes some 50 ms, too short to time alone.
sizes=(100 1000 "$boards")
declare -A per_round
for ((r = 1; r <= rounds; r++)); do
  line="round $r:"
  for n in "${sizes[@]}"; do
    repeats=$(( n < 1000 ? 1000 / n : 1 ))
    total_cpu=0
    for ((k = 0; k < repeats; k++)); do
      read -r _ c <<<"$(run_fleet fork "$n" "$jobs")"
      total_cpu=$(awk -v a="$total_cpu" -v b="$c" 'BEGIN { print a + b }')
    done
    per_round[$n]+=" $(per_board_ms "$total_cpu" $((n * repeats)))"
    line+=" $n boards ${per_round[$n]##* } ms"
  done
  echo "$line (CPU a board)"
done
per=()
for n in "${sizes[@]}"; do
  # shellcheck disable=SC2086  # the round's figures, one word each
  per+=("$(median ${per_round[$n]})")
done
echo "median: 100 boards ${per[0]} ms, 1000 boards ${per[1]} ms, $boards boards ${per[2]} ms"
spread=$(printf '%s\n' "${per[@]}" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.3f", hi / lo }')
stop_sim

echo "== $slow_boards boards whose first reply takes 2 s, --jobs $slow_boards, --engine=fork"
start_sim "$slow_boards" $'name GET_FW_VERSION delay 2000\n'
printf '<GET_FW_VERSION/>\n<END_QUARN/>\n' >"$work/script.xml"
run_fleet fork "$slow_boards" "$slow_boards" >/dev/null
head -n "$slow_boards" "$work/boards" >"$work/these"
# The wall time of a run left alone, then the memory of another's children:
# reading /proc for each child would slow the run it times.
read -r slow_s _ <<<"$(run_fleet fork "$slow_boards" "$slow_boards")"
rm -rf "$work/logs"
(cd "$work" && exec "$fleet" --jobs "$slow_boards" --logs logs --progress=never these script.xml \
  >"$work/summary") &
fleet_pid=$!
# Halfway through the held reply every child is running: the proportional
# set size of each board's run. The runs are the children of the helpers
# (the first helper, the fleet's child, and the helpers it forked); a helper
# is told from a run by the children it has.
sleep 1.2
helper=$(awk '{ print $1 }' "/proc/$fleet_pid/task/$fleet_pid/children")
# Read with the shell's own read: a process started for each of thousands of
# children would take longer than the runs last.
first=()
read -r -a first <"/proc/$helper/task/$helper/children" || true
runs=()
for c in "${first[@]}"; do
  kids=()
  read -r -a kids <"/proc/$c/task/$c/children" 2>/dev/null || true
  if ((${#kids[@]} > 0)); then
    for k in "${kids[@]}"; do runs+=("/proc/$k/smaps_rollup"); done
  else
    runs+=("/proc/$c/smaps_rollup")
  fi
done
pss="0 0"
if ((${#runs[@]} > 0)); then
  # A run that has ended since has no file left to read.
  pss=$({ cat "${runs[@]}" 2>/dev/null || true; } |
    awk '/^Pss:/ { n++; t += $2 } END { printf "%d %.0f", n, n ? t / n : 0 }')
fi
wait "$fleet_pid"
read -r running pss_kib <<<"$pss"
echo "$slow_s s; $running children running at 1.2 s, $pss_kib KiB of PSS each"
stop_sim

echo "== ratios (goal)"
echo "fork rate / machine rate      $(median "${rate_ratios[@]}")  (>= 0.5; the floor's: $(median "${floor_ratios[@]}"))"
echo "fork time / exec time         $(ratio "$fork_s" "$exec_s")  (<= 0.5)"
echo "fork CPU a board, ms          $(median "${fork_cpus[@]}")  (<= 4)"
echo "CPU a board, 100 to $boards   $spread  (<= 1.1)"
echo "slow boards / ideal 2 s       $(ratio "$slow_s" 2)  (<= 1.5)"
echo "PSS a running child, MiB      $(awk -v k="$pss_kib" 'BEGIN { printf "%.2f", k / 1024 }')  (<= 0.5)"
