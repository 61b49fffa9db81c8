#!/bin/bash
# A stand-in for veltrax in the fleet's tests. It records how it was started
# in $FLEET_TEST_CALLS/BOARD, then plays the board as the prefix of its name
# says, writing its per-run result the way the tool does (a temporary file
# beside the path, then a rename).
ulimit -c 0
board=$2
log=$6
calls=$FLEET_TEST_CALLS
result_dir=${VELTRAX_RESULT%/*}
streams="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
{
  printf 'args: %s\n' "$*"
  printf 'timeouts: %s %s\n' "$VELTRAX_CONNECT_TIMEOUT" "$VELTRAX_REPLY_TIMEOUT"
  printf 'streams: %s\n' "$streams"
  printf 'results: %s %s\n' "${result_dir%/*}" "$(stat -c %a "$result_dir")"
  values=$(env | grep -E '^VELTRAX_VALUES?' | sort | tr '\n' ' ')
  [ -n "$values" ] && printf 'values: %s\n' "${values% }"
  read -r _ _ _ _ group _ < /proc/$$/stat
  [ "$group" = $$ ] && echo 'group: own'
} >> "$calls/$board"
result() {  # status outcome error where seconds
  printf '{"board":"%s","status":%s,"outcome":"%s","error":%s,"where":%s,"commands":1,%s}' \
    "$board" "$1" "$2" "$3" "$4" "\"seconds\":$5,\"tls\":null,\"pin\":null,\"trust\":null,\"log\":\"$log\"" \
    > "$VELTRAX_RESULT.part" && mv "$VELTRAX_RESULT.part" "$VELTRAX_RESULT"
}
refused() {
  result 255 'connection failed' '{"code":null,"message":"Connection refused"}' null 0.75
  exit 255
}
case $board in
  ok-*) result 0 ok null null 1.5; exit 0 ;;
  refuses-*)
    result 3 'board error' '{"code":12,"message":"The ORVID board has returned an error"}' \
      '{"line":2,"command":"SET_POWER"}' 2.5
    exit 3 ;;
  down-*) [ -e "$calls/fixed" ] || refused; result 0 ok null null 1.5; exit 0 ;;
  flaky-*)
    echo try >> "$calls/$board.tries"
    [ "$(wc -l < "$calls/$board.tries")" -gt 2 ] || refused
    result 0 ok null null 1.5; exit 0 ;;
  crash-*) kill -SEGV $$ ;;
  quiet-*) exit 3 ;;
  par-*)
    touch "$calls/running.$board"
    now=$(ls "$calls" | grep -c '^running\.')
    ( flock 9; most=$(cat "$calls/most" 2>/dev/null || echo 0)
      [ "$now" -gt "$most" ] && echo "$now" > "$calls/most" ) 9> "$calls/lock"
    sleep 0.4
    rm "$calls/running.$board"
    result 0 ok null null 0.4; exit 0 ;;
  slow-*)
    stop() {
      echo "$1" >> "$calls/$board.signals"
      kill "$sleeper" 2> /dev/null
      result "$2" interrupted '{"code":15,"message":"The run was interrupted"}' null 0.25
      trap - "$1"
      kill -"$1" $$
    }
    trap 'stop INT 130' INT
    trap 'stop TERM 143' TERM
    trap 'stop HUP 129' HUP
    sleep 20 & sleeper=$!
    echo $$ > "$calls/$board.started.part" && mv "$calls/$board.started.part" "$calls/$board.started"
    wait "$sleeper"
    result 0 ok null null 20; exit 0 ;;
esac
exit 2
