#!/usr/bin/env bash
# The fleet's engines side by side, in one run, against one orvid-sim: what
# the machine can do in TLS sessions a second (the load client, one per CPU,
# each session a handshake, the declaration, three commands and a close),
# then the same boards played by veltrax-fleet --engine=fork and
# --engine=exec, and the ratios of the fork engine's goals:
#   - its rate over the machine's (goal: at least 0.5),
#   - its wall time over the exec engine's (goal: at most 0.5),
#   - the CPU per board of the fleet and all its children (goal: at most 4 ms),
#   - that CPU per board at 100 (ten runs of them), 1,000 and all boards
#     (goal: within 1.1),
#   - SLOW_BOARDS boards whose first reply takes 2 s, all at once: the wall
#     time over the ideal 2 s (goal: at most 1.5), and the proportional set
#     size of each running child (goal: at most 0.5 MiB).
#
#   bash bench/engine_bench.sh [BUILD_DIR]        (default: build)
#   BOARDS=10000 JOBS=256 LOAD_SECONDS=5 SLOW_BOARDS=2000 bash bench/engine_bench.sh
set -euo pipefail

build=${1:-build}
boards=${BOARDS:-10000}
jobs=${JOBS:-256}
load_seconds=${LOAD_SECONDS:-5}
slow_boards=${SLOW_BOARDS:-2000}
sim=$build/src/sim/orvid-sim
load=$build/bench/orvid-load
fleet=$build/veltrax-fleet
for bin in "$sim" "$load" "$fleet" "$build/veltrax"; do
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

echo "== the machine: $cpus load clients, 64 sessions each, $load_seconds s"
pids=()
for ((i = 0; i < cpus; i++)); do
  "$load" --boards-file "$work/boards" --sessions 64 --seconds "$load_seconds" \
    --first-board $((i * boards / cpus)) >"$work/load.$i" &
  pids+=($!)
done
wait "${pids[@]}"
machine=$(awk '{ n += $3; t = $5 > t ? $5 : t } END { printf "%.0f", n / t }' "$work"/load.*)
echo "machine: $machine TLS sessions a second"

echo "== $boards boards, three commands each, --jobs $jobs, strict trust"
read -r fork_s fork_cpu <<<"$(run_fleet fork "$boards" "$jobs")"
read -r exec_s exec_cpu <<<"$(run_fleet exec "$boards" "$jobs")"
fork_rate=$(awk -v n="$boards" -v s="$fork_s" 'BEGIN { printf "%.0f", n / s }')
exec_rate=$(awk -v n="$boards" -v s="$exec_s" 'BEGIN { printf "%.0f", n / s }')
echo "fork: $fork_s s, $fork_rate boards/s, $(per_board_ms "$fork_cpu" "$boards") ms CPU a board"
echo "exec: $exec_s s, $exec_rate boards/s, $(per_board_ms "$exec_cpu" "$boards") ms CPU a board"

echo "== the cost from 100 boards up, --engine=fork"
# A fleet of fewer than 1,000 boards is played again until 1,000 have been:
# one run of 100 boards takes some 50 ms, too short to time alone.
per=()
for n in 100 1000 "$boards"; do
  repeats=$(( n < 1000 ? 1000 / n : 1 ))
  total_s=0 total_cpu=0
  for ((r = 0; r < repeats; r++)); do
    read -r s c <<<"$(run_fleet fork "$n" "$jobs")"
    total_s=$(awk -v a="$total_s" -v b="$s" 'BEGIN { print a + b }')
    total_cpu=$(awk -v a="$total_cpu" -v b="$c" 'BEGIN { print a + b }')
  done
  per+=("$(per_board_ms "$total_cpu" $((n * repeats)))")
  echo "$n boards, $repeats run(s): $total_s s, ${per[-1]} ms CPU a board"
done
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
echo "fork rate / machine rate      $(ratio "$fork_rate" "$machine")  (>= 0.5)"
echo "fork time / exec time         $(ratio "$fork_s" "$exec_s")  (<= 0.5)"
echo "fork CPU a board, ms          $(per_board_ms "$fork_cpu" "$boards")  (<= 4)"
echo "CPU a board, 100 to $boards   $spread  (<= 1.1)"
echo "slow boards / ideal 2 s       $(ratio "$slow_s" 2)  (<= 1.5)"
echo "PSS a running child, MiB      $(awk -v k="$pss_kib" 'BEGIN { printf "%.2f", k / 1024 }')  (<= 0.5)"
