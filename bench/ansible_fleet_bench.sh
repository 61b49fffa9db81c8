#!/usr/bin/env bash
# The time of the Ansible module veltrax.boards.fleet on one host against that
# of veltrax-fleet run directly, over the same boards simulated by one
# orvid-sim on loopback; and, for scale, the rate of one veltrax.boards.script
# task a board.
#
# The fleet module's time is that of its task: the wall time of a play of that
# one task less the wall time of the same play with the task skipped, so that
# Ansible's start and the play's set-up are left out while the module's own
# transfer, start and work are counted. The boards are handed to the task as
# one list (a variable of the play), as a playbook built from an inventory
# hands them. Runs alternate (veltrax-fleet, the play, the empty play) so that
# a slower minute of the machine weighs on all; each run prints the ratio of
# the task's time to veltrax-fleet's, and the end their medians' ratio.
# On a machine shared with other work the times of two runs vary more than the
# module's cost, so each run also compares the task with the veltrax-fleet run
# inside it, timed from its start to its end by a wrapper that the module runs
# as its executable: that share is measured under the same load.
#
#   bash bench/ansible_fleet_bench.sh [BUILD_DIR]          (default: build)
#   BOARDS=5000 JOBS=256 RUNS=5 SCRIPT_BOARDS=300 FORKS=64 SIM_BOARDS=10000 bash bench/ansible_fleet_bench.sh
#
# SCRIPT_BOARDS=0 leaves the per-board run out. At 20,000 boards the
# simulator's listening ports and the runs' connections need more of the
# local port range than a machine's other work may leave: run it in a network
# namespace of its own (unshare --net sh -c 'ip link set lo up && ...').
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
boards=${BOARDS:-5000}
jobs=${JOBS:-256}
runs=${RUNS:-5}
script_boards=${SCRIPT_BOARDS:-300}
forks=${FORKS:-64}

program() {
  local path
  path=$(find "$build" -name "$1" -type f -perm -u+x -print -quit)
  [[ -n $path ]] || { echo "ansible_fleet_bench: no $1 in $build" >&2; exit 2; }
  echo "$path"
}
veltrax=$(program veltrax)
fleet=$(program veltrax-fleet)
sim=$(program orvid-sim)

work=$(mktemp -d)
sim_pids=()
cleanup() {
  local pid
  for pid in "${sim_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The boards: every one answers every command at once. One simulator holds a
# socket for each of its boards, so the fleet is split among simulators of at
# most SIM_BOARDS boards each (default 10000), under the open files' limit.
per_sim=${SIM_BOARDS:-10000}
: >"$work/boards"; : >"$work/sim-known"
left=$boards
sims=0
while [[ $left -gt 0 ]]; do
  count=$(( left < per_sim ? left : per_sim ))
  sims=$((sims + 1))
  "$sim" --boards "$count" --boards-file "$work/boards.$sims" --known-boards "$work/sim-known.$sims" \
    >"$work/ready.$sims" 2>"$work/sim.err.$sims" &
  sim_pids+=($!)
  left=$((left - count))
done
for s in $(seq "$sims"); do
  # A fleet of 10,000 boards makes 10,000 keys first: a minute or more on a busy machine.
  for _ in $(seq 3000); do [[ -s $work/ready.$s ]] && break; sleep 0.1; done
  [[ -s $work/ready.$s ]] || { echo "ansible_fleet_bench: orvid-sim did not get ready: $(cat "$work/sim.err.$s")" >&2; exit 1; }
  cat "$work/boards.$s" >>"$work/boards"
  cat "$work/sim-known.$s" >>"$work/sim-known"
done
install -m 0600 "$work/sim-known" "$work/known_boards"
cat >"$work/script.xml" <<'EOF'
<LOGIN USER_LOGIN="admin" PASSWORD="${PW}"/>
<GET_POWER_STATE/>
<END_QUARN/>
EOF

# Ansible confined to the work directory, pipelining on (the fastest way).
export HOME=$work/home TMPDIR=$work/tmp ANSIBLE_CONFIG=$work/ansible.cfg
export ANSIBLE_COLLECTIONS_PATH=$work/collections
export PATH=$(dirname "$veltrax"):$(dirname "$fleet"):$PATH
mkdir -p "$HOME" "$TMPDIR" "$work/local-tmp" "$work/remote-tmp"
cat >"$ANSIBLE_CONFIG" <<EOF
[defaults]
forks = $forks
interpreter_python = /usr/bin/python3
local_tmp = $work/local-tmp
remote_tmp = $work/remote-tmp
retry_files_enabled = False
[connection]
pipelining = True
EOF
# The module runs veltrax-fleet through this wrapper, which notes when it
# started and ended; veltrax-fleet still finds the veltrax beside itself.
mkdir -p "$work/bin"
cat >"$work/bin/veltrax-fleet" <<EOF
#!/bin/sh
date +%s.%N >"$work/fleet-start"
"$fleet" "\$@"
status=\$?
date +%s.%N >"$work/fleet-end"
exit \$status
EOF
chmod +x "$work/bin/veltrax-fleet"
ansible-galaxy collection build "$top/ansible" --output-path "$work" >/dev/null
ansible-galaxy collection install -p "$work/collections" "$work"/veltrax-boards-*.tar.gz >/dev/null

# The boards as one list, a variable of both plays.
awk 'BEGIN { printf "{\"bench_boards\": [" } { printf "%s\"%s\"", (NR > 1 ? "," : ""), $0 }
     END { print "]}" }' "$work/boards" >"$work/boards.json"
cat >"$work/fleet.yml" <<EOF
- hosts: localhost
  gather_facts: false
  tasks:
    - veltrax.boards.fleet:
        boards: "{{ bench_boards }}"
        script: $work/script.xml
        values: {PW: bench-only}
        jobs: $jobs
        trust: strict
        known_boards: $work/known_boards
        log_dir: $work/logs-module
        executable: $work/bin/veltrax-fleet
      when: not (skip | default(false) | bool)
EOF

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

json_lines() { wc -l <"$1" | tr -d ' '; }

run_fleet() {
  rm -rf "$work/logs-direct" "$work/direct.json"
  local t0 t1
  t0=$(now)
  VELTRAX_TRUST=strict VELTRAX_KNOWN_BOARDS=$work/known_boards VELTRAX_VALUES=env \
    VELTRAX_VALUE_PW=bench-only "$fleet" --jobs "$jobs" --progress=never \
    --logs "$work/logs-direct" --json "$work/direct.json" "$work/boards" "$work/script.xml" >/dev/null
  t1=$(now)
  [[ $(json_lines "$work/direct.json") == "$boards" ]] || { echo "veltrax-fleet: not every board" >&2; exit 1; }
  seconds "$t0" "$t1"
}

run_play() {
  rm -rf "$work/logs-module"
  local t0 t1
  t0=$(now)
  ansible-playbook -e "@$work/boards.json" "$work/fleet.yml" "$@" >"$work/play.out" ||
    { tail -20 "$work/play.out" >&2; exit 1; }
  t1=$(now)
  seconds "$t0" "$t1"
}

echo "veltrax.boards.fleet against veltrax-fleet on $(uname -sr), $(nproc) CPUs," \
     "$(ansible --version | head -1), $boards boards, --jobs $jobs, $runs runs"
: >"$work/fleet.times"; : >"$work/module.times"; : >"$work/shares"
for run in $(seq "$runs"); do
  direct=$(run_fleet)
  play=$(run_play)
  inside=$(seconds "$(cat "$work/fleet-start")" "$(cat "$work/fleet-end")")
  empty=$(run_play -e skip=true)
  task=$(awk -v p="$play" -v e="$empty" 'BEGIN { printf "%.3f", p - e }')
  share=$(awk -v i="$inside" -v t="$task" 'BEGIN { printf "%.3f", i / t }')
  ratio=$(awk -v d="$direct" -v t="$task" 'BEGIN { printf "%.3f", t / d }')
  echo "run $run: veltrax-fleet $direct s; play $play s, empty play $empty s: task $task s" \
       "($ratio of veltrax-fleet's), the veltrax-fleet inside it $inside s ($share of the task)"
  echo "$direct" >>"$work/fleet.times"
  echo "$task" >>"$work/module.times"
  echo "$share" >>"$work/shares"
done
direct=$(median <"$work/fleet.times")
task=$(median <"$work/module.times")
share=$(median <"$work/shares")
awk -v n="$boards" -v d="$direct" -v t="$task" -v s="$share" 'BEGIN {
  printf "median: veltrax-fleet %.3f s (%.0f boards/s); fleet module task %.3f s (%.0f boards/s);", d, n / d, t, n / t
  printf " the task %.3f of veltrax-fleet'"'"'s time; the veltrax-fleet inside the task %.3f of it\n", t / d, s }'

if [[ $script_boards -gt 0 ]]; then
  # One script task a board, each delegated to this host, forks as above.
  {
    echo "all:"
    echo "  hosts:"
    head -n "$script_boards" "$work/boards" | awk '{ printf "    b%d: {board_address: \"%s\"}\n", NR, $0 }'
  } >"$work/inventory.yml"
  cat >"$work/script.yml" <<EOF
- hosts: all
  gather_facts: false
  tasks:
    - veltrax.boards.script:
        board: "{{ board_address }}"
        script: $work/script.xml
        values: {PW: bench-only}
        trust: strict
        known_boards: $work/known_boards
      delegate_to: localhost
EOF
  t0=$(now)
  ansible-playbook -i "$work/inventory.yml" "$work/script.yml" >"$work/script.out" ||
    { tail -20 "$work/script.out" >&2; exit 1; }
  t1=$(now)
  awk -v n="$script_boards" -v s="$(seconds "$t0" "$t1")" -v f="$forks" 'BEGIN {
    printf "script module, one task a board: %d boards, forks %d, %.3f s (%.0f boards/s)\n", n, f, s, n / s }'
fi
