#!/bin/bash
# The multi-node daemon on the three-node harness, against corosync itself,
# in one run; as root.
#   bench/cluster.sh HARNESS CPG_PROBE VORCMD CLUSTER_MEMBER
# 1. A join on node 0 in a group with members on nodes 1 and 2 (request to
#    reply, median), against one agreed-order multicast round trip of the
#    operation's size (cpg_probe) plus the same join on a single-node vorcmd.
# 2. A member killed on node 1 to the reconfiguration read on node 0, against
#    corosync's own delivery of that process's leave to node 0 plus 1 ms.
# JOINS and REPEAT set the counts.
set -eu
HARNESS=$1 PROBE=$2 VORCMD=$3 MEMBER=$4
JOINS=${JOINS:-300}
REPEAT=${REPEAT:-7}
# The join's operation between the daemons: a 64-byte record and the group name "g".
OP_SIZE=65

WORK=$(mktemp -d)
C=$WORK/c
cleanup() {
  local pid
  for pid in $(cat "$WORK"/*.pid 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  "$HARNESS" down "$C" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$HARNESS" up 3 "$C" >/dev/null
export VORCM_CLUSTER_DIR=$C

# run_in K NAME CMD...: CMD in node K in the background, its pid in WORK/NAME.pid.
run_in() {
  local k=$1 name=$2
  shift 2
  "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/$name.pid" "$@" \
    >"$WORK/$name.out" 2>"$WORK/$name.err" &
}
wait_line() {  # wait_line FILE PATTERN [SECS]
  local end=$((SECONDS + ${3:-20}))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || { echo "bench: no '$2' in $1: $(cat "$1" "${1%.out}.err" 2>/dev/null)" >&2; exit 1; }
    sleep 0.02
  done
}
now() { "$PROBE" -T | awk '{ print $1 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for k in 0 1 2; do
  mkdir -p "$WORK/run$k"
  printf 'ClusterName=vorcmbench\nPublicNodeNames=vorcm-node0 vorcm-node1 vorcm-node2\nHostName=vorcm-node%s\n' "$k" >"$WORK/vorcm$k.conf"
  run_in "$k" vorcmd$k "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$WORK/run$k" --foreground
done
for k in 0 1 2; do wait_line "$WORK/vorcmd$k.err" "holds the cluster's state\|joined group" 30; done
sleep 0.5

# The single-node daemon, outside the namespaces.
mkdir -p "$WORK/local"
printf 'ClusterName=local\nPublicNodeNames=vorcm-local\nHostName=vorcm-local\n' >"$WORK/local.conf"
"$VORCMD" --config "$WORK/local.conf" --rundir "$WORK/local" --foreground 2>"$WORK/local.err" &
echo $! >"$WORK/local.pid"
sleep 0.3

# 1. Joins.
run_in 1 hold1 "$MEMBER" hold "$WORK/run1" g 40
run_in 2 hold2 "$MEMBER" hold "$WORK/run2" g 41
wait_line "$WORK/hold1.out" holding
wait_line "$WORK/hold2.out" holding
local_join=$("$MEMBER" join "$WORK/local" g "$JOINS" 2>"$WORK/localjoin.err" | sed -n 's/.*median_us=\([0-9.]*\).*/\1/p')
run_in 0 joins "$MEMBER" join "$WORK/run0" g "$JOINS"
wait_line "$WORK/joins.out" median_us 120
cluster_join=$(sed -n 's/.*median_us=\([0-9.]*\).*/\1/p' "$WORK/joins.out")
run_in 1 p1 "$PROBE" -g bench -q
run_in 2 p2 "$PROBE" -g bench -q
sleep 0.5
run_in 0 p0 "$PROBE" -g bench -q -c "$((JOINS * 4))" -s "$OP_SIZE" -w 3
wait_line "$WORK/p0.out" rtt 120
rtt=$(sed -n 's/.*rtt.*median_us=\([0-9.]*\).*/\1/p' "$WORK/p0.out")
for n in p1 p2; do kill "$(cat "$WORK/$n.pid")"; done

# 2. Deaths: vorcmd's reconfiguration, then corosync's own leave, REPEAT times each.
run_in 0 watch "$MEMBER" watch "$WORK/run0" g 50
wait_line "$WORK/watch.out" watching
run_in 0 cw "$PROBE" -g benchdeath
for i in $(seq 1 "$REPEAT"); do
  run_in 1 victim$i "$MEMBER" hold "$WORK/run1" g 51
  wait_line "$WORK/victim$i.out" holding
  sleep 0.2
  before=$(grep -c reconfiguration "$WORK/watch.out")
  t0=$(now)
  kill -9 "$(cat "$WORK/victim$i.pid")"
  end=$((SECONDS + 10))
  until [ "$(grep -c reconfiguration "$WORK/watch.out")" -gt "$before" ]; do
    [ "$SECONDS" -lt "$end" ] || { echo "bench: no reconfiguration after kill $i" >&2; exit 1; }
    sleep 0.01
  done
  t1=$(grep reconfiguration "$WORK/watch.out" | sed -n "$((before + 1))p" | awk '{ print $1 }')
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }' >>"$WORK/vorcm_ms"

  run_in 1 cv$i "$PROBE" -g benchdeath -q
  wait_line "$WORK/cw.out" "confchg count=2" 10
  sleep 0.2
  before=$(grep -c "left=.*procdown" "$WORK/cw.out" || true)
  t0=$(now)
  kill -9 "$(cat "$WORK/cv$i.pid")"
  end=$((SECONDS + 10))
  until [ "$(grep -c "left=.*procdown" "$WORK/cw.out" || true)" -gt "$before" ]; do
    [ "$SECONDS" -lt "$end" ] || { echo "bench: no procdown after kill $i" >&2; exit 1; }
    sleep 0.01
  done
  t1=$(grep "left=.*procdown" "$WORK/cw.out" | sed -n "$((before + 1))p" | awk '{ print $1 }')
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }' >>"$WORK/corosync_ms"
done
vorcm_ms=$(median <"$WORK/vorcm_ms")
corosync_ms=$(median <"$WORK/corosync_ms")

awk -v cj="$cluster_join" -v lj="$local_join" -v rtt="$rtt" -v vm="$vorcm_ms" -v cm="$corosync_ms" \
  -v joins="$JOINS" -v rep="$REPEAT" 'BEGIN {
  printf "join (median of %d): 3-node cluster %.1f us; single node %.1f us; agreed multicast round trip %.1f us\n", joins, cj, lj, rtt
  printf "  ratio cluster join / (round trip + single-node join) = %.2f (goal <= 1.3)\n", cj / (rtt + lj)
  printf "death to event on another node (median of %d): vorcmd %.2f ms; corosync leave %.2f ms\n", rep, vm, cm
  printf "  ratio vorcmd / (corosync + 1 ms) = %.2f (goal <= 1.1)\n", vm / (cm + 1)
}'
