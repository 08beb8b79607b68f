#!/bin/bash
# What the daemons' heartbeats cost corosync, on the three-node harness, in
# one run; as root. Idle daemons on every node (each sends a heartbeat every
# token / 4) against the same nodes with every daemon stopped (SIGSTOP: it
# sends nothing):
#   bench/heartbeat.sh HARNESS CPG_PROBE BUILD
# 1. corosync's CPU time over IDLE_S seconds, summed over the nodes;
# 2. one agreed-order multicast round trip of a join's size (cpg_probe,
#    median of COUNT) from node 0.
# Each as a ratio, with heartbeats / without; REPEAT alternations.
set -eu
HARNESS=$1 PROBE=$2 BUILD=$3
IDLE_S=${IDLE_S:-10}
COUNT=${COUNT:-2000}
REPEAT=${REPEAT:-3}
OP_SIZE=65
NODES=3
. "$(dirname "$0")/cluster_lib.sh"

start_cluster "$NODES"
sleep 2
# CPU ticks (utime + stime) of every node's corosync.
corosync_ticks() {
  local k pid sum=0 t
  for ((k = 0; k < NODES; k++)); do
    pid=$(cat "$C/node$k/run/corosync.pid")
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    sum=$((sum + t))
  done
  echo "$sum"
}
daemons() {  # daemons STOP|CONT
  local k
  for ((k = 0; k < NODES; k++)); do kill -"$1" "$(cat "$WORK/vorcmd$k.pid")"; done
}
run_in 1 p1 "$PROBE" -g benchhb -q
run_in 2 p2 "$PROBE" -g benchhb -q
sleep 0.5
round_trip() {  # round_trip NAME: the median in microseconds
  run_in 0 "$1" "$PROBE" -g benchhb -q -c "$COUNT" -s "$OP_SIZE" -w 3
  wait_until 120 has "$1" rtt
  sed -n 's/.*rtt.*median_us=\([0-9.]*\).*/\1/p' "$WORK/$1.out"
}
for i in $(seq 1 "$REPEAT"); do
  for mode in with without; do
    [ "$mode" = with ] || daemons STOP
    t0=$(corosync_ticks)
    sleep "$IDLE_S"
    echo $(($(corosync_ticks) - t0)) >>"$WORK/ticks_$mode"
    round_trip "rtt_${mode}_$i" >>"$WORK/rtt_$mode"
    [ "$mode" = with ] || daemons CONT
    sleep 2
  done
done
hz=$(getconf CLK_TCK)
awk -v tw="$(median <"$WORK/ticks_with")" -v to="$(median <"$WORK/ticks_without")" \
  -v rw="$(median <"$WORK/rtt_with")" -v ro="$(median <"$WORK/rtt_without")" \
  -v hz="$hz" -v s="$IDLE_S" -v n="$NODES" -v rep="$REPEAT" -v count="$COUNT" 'BEGIN {
  printf "heartbeats (median of %d): corosync CPU over %d s on %d nodes: %.2f s with the daemons idle, %.2f s with them stopped\n", rep, s, n, tw / hz, to / hz
  printf "  ratio = %.2f\n", (to > 0 ? tw / to : 0)
  printf "  agreed multicast round trip (median of %d): %.1f us with heartbeats, %.1f us without; ratio = %.2f\n", count, rw, ro, rw / ro
}'
