#!/bin/bash
# A node cut off the harness's cluster at each of SIZES nodes (default 3, 9
# and 15), against corosync's own reports of the same cut, in one run; as root.
#   bench/partition.sh HARNESS CPG_PROBE BUILD
# The last node's link is cut CUTS times per size. Measured from the cut:
# SUSPEND read by the cut node's member, against cpg_probe's nodedown there
# (goal: within 10 ms); the survivors' reconfiguration read by node 0's
# member, against votequorum's report of the new ring to a client of its
# own on node 0 plus the cut node's takeover time, as its daemon reports it
# (goal: within 1 ms). Medians.
set -eu
HARNESS=$1 PROBE=$2 BUILD=$3
SIZES=${SIZES:-3 9 15}
CUTS=${CUTS:-3}
GRACE_MS=${GRACE_MS:-2000}
. "$(dirname "$0")/cluster_lib.sh"

report() {  # report N EXTRA_RINGS: the medians of the cuts at N nodes
  local n=$1 f
  for f in suspend detect_cut detect0 quorum0 read share stamp poll; do
    if [ -s "$WORK/$f.ms" ]; then median <"$WORK/$f.ms"; else echo -; fi >"$WORK/$f.med"
  done
  awk -v n="$n" -v g="$TAKEOVER_MS" -v cuts="$CUTS" -v extra="$2" -v shares="$(spread %.2f <"$WORK/share.ms")" \
    -v s="$(cat "$WORK/suspend.med")" -v dk="$(cat "$WORK/detect_cut.med")" \
    -v d0="$(cat "$WORK/detect0.med")" -v q0="$(cat "$WORK/quorum0.med")" -v r="$(cat "$WORK/read.med")" \
    -v share="$(cat "$WORK/share.med")" -v stamp="$(cat "$WORK/stamp.med")" -v poll="$(cat "$WORK/poll.med")" 'BEGIN {
    printf "%d nodes, node %d cut (median of %d): corosync detection %.1f ms on the cut node, %.1f ms on node 0; votequorum on node 0 %.1f ms\n", n, n - 1, cuts, dk, d0, q0
    printf "  SUSPEND on the cut node %.1f ms: %+.1f ms after detection (goal <= 10); ratio %.3f to detection + 10 ms\n", s, s - dk, s / (dk + 10)
    printf "  survivors reconfiguration on node 0 %.1f ms: %+.2f ms after votequorum + the takeover %d ms (%s; goal <= 1); ratio %.4f to votequorum + takeover + 1 ms\n", r, share, g, shares, r / (q0 + g + 1)
    if (stamp == "-") printf "    its record written as it became valid (the daemon holds a record until then)\n"
    else printf "    its record valid %+.2f ms after votequorum + the takeover (the daemon), read %+.2f ms after that (the member)\n", stamp, poll
    if (extra > 0) printf "  UNSTABLE: node 0 saw %d rings more than the cuts and heals make; these figures include them\n", extra
  }'
}

for n in $SIZES; do
  start_cluster "$n" --grace-ms "$GRACE_MS"
  cut=$((n - 1))
  run_in 0 quorum0 "$COROSYNC_CLIENT" quorum
  for k in 0 $cut; do run_in "$k" probe$k "$PROBE" -g benchcut; done
  for k in 0 $cut; do wait_until 20 has probe$k "confchg count=2"; done
  wait_until 20 has quorum0 "quorum .* count=$n\b"
  rings=$(count quorum0 " nodelist ")
  TAKEOVER_MS=$(takeover_ms "$cut")
  [ -n "$TAKEOVER_MS" ] || die "node $cut's daemon reports no takeover time"
  watcher 0 survivor 10
  taken=" reconfiguration members=10 "  # the cut node's member 12 gone
  rm -f "$WORK"/*.ms
  for i in $(seq 1 "$CUTS"); do
    watcher "$cut" cut$i 12
    sleep 0.5
    r0=$(lines survivor) d0=$(lines probe0) dk=$(lines probe$cut) q0=$(lines quorum0)
    t0=$(now)
    "$HARNESS" cut "$cut" >/dev/null
    wait_until 10 has cut$i suspend
    wait_until 10 appears probe$cut "$dk" " confchg .*nodedown"
    wait_until 10 appears probe0 "$d0" " confchg .*nodedown"
    wait_until 10 appears quorum0 "$q0" " quorum .* count=$((n - 1))$"
    wait_until 10 appears survivor "$r0" "$taken"
    quorum=$(at quorum0 "$q0" " quorum .* count=$((n - 1))$")
    line=$(first_after survivor "$r0" "$taken")
    got=$(echo "$line" | awk '{ print $1 }')
    valid=$(echo "$line" | sed -n 's/.* valid=\([0-9.]*\).*/\1/p')
    ms "$t0" "$(nth_time cut$i suspend 0)" >>"$WORK/suspend.ms"
    ms "$t0" "$(at probe$cut "$dk" " confchg .*nodedown")" >>"$WORK/detect_cut.ms"
    ms "$t0" "$(at probe0 "$d0" " confchg .*nodedown")" >>"$WORK/detect0.ms"
    ms "$t0" "$quorum" >>"$WORK/quorum0.ms"
    ms "$t0" "$got" >>"$WORK/read.ms"
    ms "$quorum" "$got" | awk -v g="$TAKEOVER_MS" '{ printf "%.2f\n", $1 - g }' >>"$WORK/share.ms"
    if [ -n "$valid" ]; then  # a record the library holds back until it is valid
      ms "$quorum" "$valid" | awk -v g="$TAKEOVER_MS" '{ printf "%.2f\n", $1 - g }' >>"$WORK/stamp.ms"
      ms "$valid" "$got" >>"$WORK/poll.ms"
    fi
    wait_until 10 has cut$i abort
    j0=$(count probe0 "confchg count=2")
    "$HARNESS" heal "$cut" >/dev/null
    wait_until 30 more_than probe0 "confchg count=2" "$j0"
  done
  # Each cut and each heal makes one ring; any other is the cluster wavering.
  report "$n" $(($(count quorum0 " nodelist ") - rings - 2 * CUTS))
  stop_cluster
done
