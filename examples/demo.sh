#!/usr/bin/env bash
# Builds the tool and the board simulator (no tests), starts orvid-sim on a free port on
# localhost, plays an example script against it with -v, and stops the
# simulator. Usage: examples/demo.sh [script [rules]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
script=$(realpath "${1:-$top/examples/hello.xml}")
rules=${2:+$(realpath "$2")}

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Only the two programs the demo runs are built, and the tests are left out,
# so that a machine without GoogleTest runs the demo; a build/ that already
# builds the tests (GoogleTest found) keeps them. The build is quiet when it
# works; when it fails, its output says why.
build=$top/build
tests=-DVELTRAX_TESTS=OFF
if grep -qx 'VELTRAX_TESTS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null &&
  grep -q '^GTest_DIR:PATH=/' "$build/CMakeCache.txt"; then
  tests=
fi
if ! { cmake -S "$top" -B "$build" -G Ninja $tests &&
  cmake --build "$build" --target veltrax orvid-sim; } >"$work/build.txt" 2>&1; then
  cat "$work/build.txt" >&2
  echo "# the build failed; its output is above" >&2
  exit 1
fi

# The simulator prints one line when it is ready: its port and its key's pin.
mkfifo "$work/ready"
"$build/src/sim/orvid-sim" ${rules:+--rules "$rules"} >"$work/ready" &
sim_pid=$!
read -r ready <"$work/ready"
port=$(sed -n 's/.* port=\([0-9]*\) .*/\1/p' <<<"$ready")
echo "# $ready"
log="$build/demo.log"
echo "# veltrax -s 127.0.0.1:$port -f $script -l $log -v"

# A board of its own for the demo: its pin is recorded in a file that goes
# with the demo, not in the operator's own list of known boards.
status=0
VELTRAX_KNOWN_BOARDS="$work/known_boards" \
  "$build/veltrax" -s "127.0.0.1:$port" -f "$script" -l "$log" -v || status=$?
echo "# exit status $status; the log is $log"
exit "$status"
