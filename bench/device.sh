#!/bin/bash
# Two nodes and a quorum device (corosync-qnetd on the harness's bridge,
# algorithm ffsplit), node 1 cut off CUTS times, at each of the device's
# timeouts in TIMEOUTS (ms; default 3000 and corosync's 10000); as root.
#   bench/device.sh HARNESS CPG_PROBE BUILD
# Measured from the cut, medians: corosync's detection on node 0 (cpg_probe's
# ring of one), the cut node's loss of quorum (votequorum, to a client of its
# own) and its member's SUSPEND and ABORT, and the survivor's
# reconfiguration read by node 0's member, against detection + grace and
# against detection + the cut node's takeover time as its daemon reports it
# (when vorcmd lets it be valid: the cut node's device keeps its vote until
# it misses two heartbeats, and then its members stand down, are aborted and
# killed). The margin is the survivor's
# reconfiguration after the cut node's ABORT, which must be positive.
set -eu
HARNESS=$1 PROBE=$2 BUILD=$3
TIMEOUTS=${TIMEOUTS:-3000 10000}
CUTS=${CUTS:-3}
GRACE_MS=${GRACE_MS:-2000}
. "$(dirname "$0")/cluster_lib.sh"
if ! command -v corosync-qnetd >/dev/null || ! command -v corosync-qdevice >/dev/null; then
  echo "bench: the quorum device's figures skipped: corosync-qnetd and corosync-qdevice (Debian packages of those names) are missing"
  exit 0
fi

for timeout in $TIMEOUTS; do
  HARNESS_UP=(--qdevice ffsplit --device-timeout "$timeout")
  start_cluster 2 --grace-ms "$GRACE_MS"
  run_in 0 probe0 "$PROBE" -g benchdevice
  run_in 1 quorum1 "$COROSYNC_CLIENT" quorum
  wait_until 20 has probe0 " ring id=[^ ]* count=2 "
  wait_until 20 has quorum1 " quorate=1 count=2"
  takeover=$(takeover_ms 1)
  [ -n "$takeover" ] || die "node 1's daemon reports no takeover time"
  watcher 0 survivor 10
  rm -f "$WORK"/*.ms
  for i in $(seq 1 "$CUTS"); do
    watcher 1 cut$i 12
    sleep 0.5
    r0=$(lines survivor) d0=$(lines probe0) q1=$(lines quorum1)
    t0=$(now)
    "$HARNESS" cut 1 >/dev/null
    secs=$((timeout * 3 / 1000 + GRACE_MS / 1000 + 10))
    wait_until "$secs" has cut$i abort
    wait_until "$secs" appears survivor "$r0" " reconfiguration members=10 "
    wait_until 10 appears probe0 "$d0" " ring id=[^ ]* count=1 "
    wait_until 10 appears quorum1 "$q1" " quorate=0 "
    ms "$t0" "$(at probe0 "$d0" " ring id=[^ ]* count=1 ")" >>"$WORK/detect.ms"
    ms "$t0" "$(at quorum1 "$q1" " quorate=0 ")" >>"$WORK/lost.ms"
    ms "$t0" "$(nth_time cut$i suspend 0)" >>"$WORK/suspend.ms"
    ms "$t0" "$(nth_time cut$i abort 0)" >>"$WORK/abort.ms"
    ms "$t0" "$(at survivor "$r0" " reconfiguration members=10 ")" >>"$WORK/read.ms"
    ms "$(nth_time cut$i abort 0)" "$(at survivor "$r0" " reconfiguration members=10 ")" >>"$WORK/margin.ms"
    j0=$(count probe0 " ring id=[^ ]* count=2 ")
    "$HARNESS" heal 1 >/dev/null
    wait_until 60 more_than probe0 " ring id=[^ ]* count=2 " "$j0"
    wait_until 60 appears quorum1 "$q1" " quorate=1 count=2"
  done
  for f in detect lost suspend abort read margin; do median <"$WORK/$f.ms" >"$WORK/$f.med"; done
  awk -v t="$timeout" -v g="$GRACE_MS" -v T="$takeover" -v cuts="$CUTS" -v d="$(cat "$WORK/detect.med")" \
    -v l="$(cat "$WORK/lost.med")" -v s="$(cat "$WORK/suspend.med")" -v a="$(cat "$WORK/abort.med")" \
    -v r="$(cat "$WORK/read.med")" -v m="$(cat "$WORK/margin.med")" \
    -v margins="$(spread <"$WORK/margin.ms")" 'BEGIN {
    printf "2 nodes and a device (ffsplit, timeout %d ms), node 1 cut (median of %d): detection %.0f ms on node 0\n", t, cuts, d
    printf "  the cut node: quorum lost at %.0f ms, SUSPEND %.0f ms (%+.1f ms after), ABORT %.0f ms\n", l, s, s - l, a
    printf "  the survivor: reconfiguration %.0f ms: %+.0f ms after detection + grace (ratio %.2f), %+.1f ms after detection + the takeover %d ms (ratio %.3f)\n", r, r - (d + g), r / (d + g), r - (d + T), T, r / (d + T)
    printf "  margin after the cut node'"'"'s ABORT %.0f ms (%s)\n", m, margins
  }'
  stop_cluster
done
