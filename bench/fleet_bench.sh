#!/usr/bin/env bash
# veltrax-fleet at scale. A fleet of simulated boards (10,000 by default,
# served by orvid-sim, whose worker threads share them out, or by SIMS
# simulators) is played with --jobs 256; side by side, over the same boards
# and with the same environment, the same veltrax is started 256 at a time
# by xargs -P, as such runs are started without the fleet. The runs
# alternate, fleet first in odd pairs and xargs first in even ones. Then 500
# boards that hold every reply 1 s show that the jobs run side by side.
#
#   bash bench/fleet_bench.sh [BUILD_DIR]          (default: build)
#   BOARDS=10000 JOBS=256 PAIRS=3 SIMS=1 SLOW_BOARDS=500 SLOW_JOBS=100 bash bench/fleet_bench.sh
set -euo pipefail

build=${1:-build}
boards=${BOARDS:-10000}
jobs=${JOBS:-256}
pairs=${PAIRS:-3}
sims=${SIMS:-1}
slow_boards=${SLOW_BOARDS:-500}
slow_jobs=${SLOW_JOBS:-100}
sim=$build/src/sim/orvid-sim
tool=$build/veltrax
fleet=$build/veltrax-fleet
for bin in "$sim" "$tool" "$fleet"; do
  [[ -x $bin ]] || { echo "fleet_bench: no $bin; build the project first" >&2; exit 2; }
done

work=$(mktemp -d)
sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${sim_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the simulators of one fleet: name, number of boards, rules. Leaves
# the boards in $work/name.boards and their pins in $work/name.known.
start_fleet() {
  local name=$1 total=$2 rules=$3 count=$sims
  (( total < count )) && count=$total
  printf '%s' "$rules" >"$work/$name.rules"
  : >"$work/$name.boards"
  : >"$work/$name.known"
  local i
  for ((i = 1; i <= count; i++)); do
    local n=$(( total / count + (i <= total % count ? 1 : 0) ))
    "$sim" --boards "$n" --boards-file "$work/$name.$i.boards" --known-boards "$work/$name.$i.known" \
      --rules "$work/$name.rules" >"$work/$name.$i.ready" &
    sim_pids+=($!)
  done
  for ((i = 1; i <= count; i++)); do
    local tries=0
    until grep -q ' boards=' "$work/$name.$i.ready" 2>/dev/null; do
      (( ++tries > 600 )) && { echo "fleet_bench: orvid-sim did not get ready" >&2; exit 1; }
      sleep 0.1
    done
    cat "$work/$name.$i.boards" >>"$work/$name.boards"
    cat "$work/$name.$i.known" >>"$work/$name.known"
  done
}

stop_fleet() {
  for pid in "${sim_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${sim_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  sim_pids=()
}

now() { date +%s.%N; }

# The same environment for the fleet and for xargs: the recorded pins, and the
# time-outs that the fleet hands its children.
export VELTRAX_TRUST=strict VELTRAX_CONNECT_TIMEOUT=10 VELTRAX_REPLY_TIMEOUT=120
unset VELTRAX_RESULT

# One fleet run: prints "wall_seconds peak_rss_kib"; checks that every board
# succeeded and has its JSON line.
run_fleet() {
  local name=$1 n=$2 j=$3
  rm -rf "$work/logs" "$work/out.json"
  local start end pid hwm=0 h status=0
  start=$(now)
  (cd "$work" && exec "$fleet" --jobs "$j" --logs logs --json out.json --progress=never \
     "$name.boards" script.xml >"$work/summary") &
  pid=$!
  # The fleet's own peak resident memory (VmHWM only grows), read until it ends.
  while h=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [[ -n $h ]]; do
    hwm=$h
    sleep 0.02
  done
  wait "$pid" || status=$?
  end=$(now)
  local lines ok
  lines=$(wc -l <"$work/out.json")
  ok=$(grep -c '"outcome":"ok"' "$work/out.json" || true)
  if (( status != 0 || lines != n || ok != n )); then
    echo "fleet_bench: the fleet ended with status $status, $ok of $n boards ok" >&2
    head -20 "$work/summary" >&2
    exit 1
  fi
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') $hwm"
}

# The same boards through xargs: prints the wall seconds; checks that every run
# ended with status 0.
run_xargs() {
  local name=$1 j=$2
  rm -rf "$work/xlogs"
  mkdir "$work/xlogs"
  local start end status=0
  start=$(now)
  (cd "$work" && xargs -P "$j" -I{} "$tool" -s {} -f script.xml -l xlogs/{} <"$name.boards") ||
    status=$?
  end=$(now)
  (( status == 0 )) || { echo "fleet_bench: xargs ended with status $status" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

case $tool in /*) ;; *) tool=$PWD/$tool ;; esac
case $fleet in /*) ;; *) fleet=$PWD/$fleet ;; esac

echo "veltrax-fleet benchmark on $(uname -sr), $(nproc) CPUs, $(openssl version | cut -d' ' -f1-2)"
printf '<GET_FW_VERSION/>\n<SET_POWER STATE="on"/>\n<END_QUARN/>\n' >"$work/script.xml"

start_fleet fast "$boards" ""
export VELTRAX_KNOWN_BOARDS=$work/fast.known
echo "== $boards boards on $sims simulators, --jobs $jobs, $pairs pairs"
echo "pair  fleet_s  xargs_s  ratio  fleet_boards/s  fleet_peak_rss_KiB"
fleet_times=() xargs_times=() ratios=() rss=()
for ((p = 1; p <= pairs; p++)); do
  if (( p % 2 == 1 )); then
    fr=$(run_fleet fast "$boards" "$jobs")
    x=$(run_xargs fast "$jobs")
  else
    x=$(run_xargs fast "$jobs")
    fr=$(run_fleet fast "$boards" "$jobs")
  fi
  read -r f m <<<"$fr"
  r=$(awk -v f="$f" -v x="$x" 'BEGIN { printf "%.3f", f / x }')
  printf '%4d  %7s  %7s  %5s  %14.0f  %18s\n' "$p" "$f" "$x" "$r" \
    "$(awk -v n="$boards" -v f="$f" 'BEGIN { print n / f }')" "$m"
  fleet_times+=("$f") xargs_times+=("$x") ratios+=("$r") rss+=("$m")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fm=$(median "${fleet_times[@]}")
echo "median: fleet $fm s, xargs $(median "${xargs_times[@]}") s, pair ratio $(median "${ratios[@]}")," \
  "$(awk -v n="$boards" -v f="$fm" 'BEGIN { printf "%.0f", n / f }') boards/s," \
  "fleet peak RSS $(median "${rss[@]}") KiB"
stop_fleet

start_fleet slow "$slow_boards" "any delay 1000"$'\n'
export VELTRAX_KNOWN_BOARDS=$work/slow.known
printf '<GET_FW_VERSION/>\n<END_QUARN/>\n' >"$work/script.xml"
echo "== $slow_boards boards that hold every reply 1 s, a script of 2 replies, --jobs $slow_jobs"
fr=$(run_fleet slow "$slow_boards" "$slow_jobs")
read -r f m <<<"$fr"
echo "fleet $f s (expected about $(( (slow_boards + slow_jobs - 1) / slow_jobs * 2 )) s), peak RSS $m KiB"
stop_fleet
