#!/bin/bash
# The multi-node daemon on the three-node harness, against corosync itself,
# in one run; as root.
#   bench/cluster.sh HARNESS CPG_PROBE BUILD
# 1. A join on node 0 in a group with members on nodes 1 and 2 (request to
#    reply, median), against one agreed-order multicast round trip of the
#    operation's size (cpg_probe) plus the same join on a single-node vorcmd.
# 2. A member on node 1 killed (stamp_kill: the clock, then SIGKILL) to the
#    reconfiguration read on node 0, against a process that holds only a CPG
#    connection killed the same way, to its leave as a CPG client on node 0
#    sees it, plus 1 ms.
# JOINS and REPEAT set the counts.
set -eu
HARNESS=$1 PROBE=$2 BUILD=$3
JOINS=${JOINS:-300}
REPEAT=${REPEAT:-7}
# The join's operation between the daemons: the header, its 56-byte record, the
# group name "g" and the 48-byte seal.
OP_SIZE=121
. "$(dirname "$0")/cluster_lib.sh"

start_cluster 3

# The single-node daemon, outside the namespaces.
mkdir -p "$WORK/local"
printf 'ClusterName=local\nPublicNodeNames=vorcm-local\nHostName=vorcm-local\n' >"$WORK/local.conf"
"$VORCMD" --config "$WORK/local.conf" --rundir "$WORK/local" --foreground 2>"$WORK/local.err" &
wait_until 10 has local " started: run directory" err

# 1. Joins.
run_in 1 hold1 "$MEMBER" hold "$WORK/run1" g 40
run_in 2 hold2 "$MEMBER" hold "$WORK/run2" g 41
wait_until 20 has hold1 holding
wait_until 20 has hold2 holding
local_join=$("$MEMBER" join "$WORK/local" g "$JOINS" 2>"$WORK/localjoin.err" | sed -n 's/.*median_us=\([0-9.]*\).*/\1/p')
run_in 0 joins "$MEMBER" join "$WORK/run0" g "$JOINS"
wait_until 120 has joins median_us
cluster_join=$(sed -n 's/.*median_us=\([0-9.]*\).*/\1/p' "$WORK/joins.out")
run_in 1 p1 "$PROBE" -g bench -q
run_in 2 p2 "$PROBE" -g bench -q
sleep 0.5
run_in 0 p0 "$PROBE" -g bench -q -c "$((JOINS * 4))" -s "$OP_SIZE" -w 3
wait_until 120 has p0 rtt
rtt=$(sed -n 's/.*rtt.*median_us=\([0-9.]*\).*/\1/p' "$WORK/p0.out")
for n in p1 p2; do kill "$(pid_of "$n")"; done

# 2. Deaths, each timed to the first event after it that names its victim
# gone: vorcmd's reconfiguration without the victim's member number,
# corosync's leave of the victim's pid.
VICTIM=51
map_after() {  # map_after SKIP with|without: the time of the first such map after SKIP lines
  awk -v skip="$1" -v want="$2" -v n="$VICTIM" '/ reconfiguration / && ++i > skip {
      split($3, m, "="); k = split(m[2], a, ","); found = 0
      for (j = 1; j <= k; j++) if (a[j] == n) found = 1
      if (found == (want == "with")) { print $1; exit } }' "$WORK/watch.out"
}
left_cpg() {  # left_cpg NODE:PID: the time of its leave
  awk -v who="$1" '/ confchg / { split($5, l, "="); k = split(l[2], a, ",")
      for (j = 1; j <= k; j++) if (index(a[j], who ":") == 1) { print $1; exit } }' "$WORK/cw.out"
}
seen() { [ -n "$("$@")" ]; }
run_in 0 watch "$MEMBER" watch "$WORK/run0" g 50 1000
run_in 0 cw "$COROSYNC_CLIENT" cpg benchdeath
wait_until 20 has watch watching
wait_until 20 has cw "local nodeid"
for i in $(seq 1 "$REPEAT"); do
  before=$(count watch " reconfiguration ")
  run_in 1 victim$i "$MEMBER" hold "$WORK/run1" g "$VICTIM"
  wait_until 20 seen map_after "$before" with
  sleep 0.2
  before=$(count watch " reconfiguration ")
  t0=$("$STAMP_KILL" "$(pid_of victim$i)")
  wait_until 10 seen map_after "$before" without
  ms "$t0" "$(map_after "$before" without)" >>"$WORK/vorcm_ms"

  run_in 1 cv$i "$COROSYNC_CLIENT" cpg benchdeath
  wait_until 20 has cv$i "local nodeid"
  who="2:$(pid_of cv$i)"
  wait_until 10 has cw "joined=$who:"
  sleep 0.2
  t0=$("$STAMP_KILL" "$(pid_of cv$i)")
  wait_until 10 seen left_cpg "$who"
  ms "$t0" "$(left_cpg "$who")" >>"$WORK/corosync_ms"
done
vorcm_ms=$(median <"$WORK/vorcm_ms")
corosync_ms=$(median <"$WORK/corosync_ms")

awk -v cj="$cluster_join" -v lj="$local_join" -v rtt="$rtt" -v vm="$vorcm_ms" -v cm="$corosync_ms" \
  -v vs="$(spread <"$WORK/vorcm_ms")" -v cs="$(spread <"$WORK/corosync_ms")" \
  -v joins="$JOINS" -v rep="$REPEAT" 'BEGIN {
  printf "join (median of %d): 3-node cluster %.1f us; single node %.1f us; agreed multicast round trip %.1f us\n", joins, cj, lj, rtt
  printf "  ratio cluster join / (round trip + single-node join) = %.2f (goal <= 1.3)\n", cj / (rtt + lj)
  printf "death to event on another node (median of %d): vorcmd %.2f ms (%s); corosync leave %.2f ms (%s)\n", rep, vm, vs, cm, cs
  printf "  ratio vorcmd / (corosync + 1 ms) = %.2f (goal <= 1.1)\n", vm / (cm + 1)
}'
