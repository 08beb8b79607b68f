#!/bin/bash
# A cut node on the three-node harness, against corosync's own detection of
# the same cut, in one run; as root.
#   bench/partition.sh HARNESS CPG_PROBE VORCMD CLUSTER_MEMBER
# Node 2's link is cut CUTS times. Measured from the cut: SUSPEND read by
# node 2's member, against cpg_probe's nodedown on node 2 (goal: within
# detection + 10 ms); the survivors' reconfiguration read on node 0, against
# cpg_probe's nodedown on node 0 plus the grace time (goal: within detection
# + grace + 10 ms). Medians.
set -eu
HARNESS=$1 PROBE=$2 VORCMD=$3 MEMBER=$4
CUTS=${CUTS:-3}
GRACE_MS=${GRACE_MS:-2000}

WORK=$(mktemp -d)
C=$WORK/c
cleanup() {
  local pid
  for pid in $(cat "$WORK"/*.pid 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  "$HARNESS" down "$C" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$HARNESS" up 3 "$C" >/dev/null
export VORCM_CLUSTER_DIR=$C

run_in() {  # run_in K NAME CMD...: in node K, in the background; pid in WORK/NAME.pid
  local k=$1 name=$2
  shift 2
  "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/$name.pid" "$@" \
    >"$WORK/$name.out" 2>"$WORK/$name.err" &
}
wait_until() {  # wait_until SECS CMD...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || { echo "bench: gave up waiting for: $*" >&2; exit 1; }
    sleep 0.01
  done
}
count() { grep -c "$2" "$WORK/$1.out" 2>/dev/null || true; }
more_than() { [ "$(count "$1" "$2")" -gt "$3" ]; }
# The time of the (N+1)-th line of NAME.out matching PATTERN, in ms after T0.
after() { grep "$2" "$WORK/$1.out" | sed -n "$(($3 + 1))p" | awk -v t0="$4" '{ printf "%.3f\n", ($1 - t0) * 1000 }'; }
now() { "$PROBE" -T | awk '{ print $1 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# A watching member on node K; joins wait for quorum after a heal.
watcher() {
  local k=$1 name=$2 number=$3 tries=0
  until rm -f "$WORK/$name.pid"; run_in "$k" "$name" "$MEMBER" watch "$WORK/run$k" g "$number"
    wait_until 5 watching_or_gone "$name"; grep -q watching "$WORK/$name.out"; do
    tries=$((tries + 1))
    [ $tries -lt 50 ] || { echo "bench: no member on node $k: $(cat "$WORK/$name.err")" >&2; exit 1; }
    sleep 0.2
  done
}
watching_or_gone() {
  grep -q watching "$WORK/$1.out" 2>/dev/null && return 0
  [ -s "$WORK/$1.pid" ] && ! kill -0 "$(cat "$WORK/$1.pid")" 2>/dev/null
}

for k in 0 1 2; do
  mkdir -p "$WORK/run$k"
  printf 'ClusterName=vorcmbench\nPublicNodeNames=vorcm-node0 vorcm-node1 vorcm-node2\nHostName=vorcm-node%s\n' "$k" >"$WORK/vorcm$k.conf"
  run_in "$k" vorcmd$k "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" \
    --rundir "$WORK/run$k" --grace-ms "$GRACE_MS" --foreground
done
for k in 0 1 2; do wait_until 30 grep -q "holds the cluster's state" "$WORK/vorcmd$k.err"; done
for k in 0 1 2; do run_in "$k" probe$k "$PROBE" -g benchcut; done
for k in 0 2; do wait_until 20 grep -q "confchg count=3" "$WORK/probe$k.out"; done
watcher 0 survivor 10

for i in $(seq 1 "$CUTS"); do
  watcher 2 cut$i 12
  sleep 0.5
  r0=$(count survivor reconfiguration)
  d0=$(count probe0 nodedown)
  d2=$(count probe2 nodedown)
  t0=$(now)
  "$HARNESS" cut 2 >/dev/null
  wait_until 10 more_than cut$i suspend 0
  wait_until 10 more_than probe2 nodedown "$d2"
  wait_until 10 more_than probe0 nodedown "$d0"
  wait_until 10 more_than survivor reconfiguration "$r0"
  after cut$i suspend 0 "$t0" >>"$WORK/suspend_ms"
  after probe2 nodedown "$d2" "$t0" >>"$WORK/detect2_ms"
  after survivor reconfiguration "$r0" "$t0" >>"$WORK/takeover_ms"
  after probe0 nodedown "$d0" "$t0" >>"$WORK/detect0_ms"
  wait_until 10 more_than cut$i abort 0
  j0=$(count probe0 "confchg count=3")
  "$HARNESS" heal 2 >/dev/null
  wait_until 30 more_than probe0 "confchg count=3" "$j0"
  # The survivor hears node 2's return only as a map change, none here.
done

awk -v s="$(median <"$WORK/suspend_ms")" -v d2="$(median <"$WORK/detect2_ms")" \
  -v t="$(median <"$WORK/takeover_ms")" -v d0="$(median <"$WORK/detect0_ms")" \
  -v g="$GRACE_MS" -v n="$CUTS" 'BEGIN {
  printf "cut of node 2 (median of %d): corosync detection %.1f ms on node 2, %.1f ms on node 0\n", n, d2, d0
  printf "  SUSPEND on node 2 %.1f ms: %+.1f ms after detection (goal <= 10); ratio %.3f to detection + 10 ms\n", s, s - d2, s / (d2 + 10)
  printf "  survivors reconfiguration on node 0 %.1f ms: %+.1f ms after detection + grace %d ms (goal <= 10); ratio %.3f\n", t, t - d0 - g, g, t / (d0 + g + 10)
}'
