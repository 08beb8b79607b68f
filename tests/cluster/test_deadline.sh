#!/bin/bash
# A lost side stands down by a deadline, not when its corosync tells it, and a
# slow network's syncs abort no one. Each case on a cluster of its own:
#   1. two of five nodes cut off while one of them restarts its corosync, so
#      that the other's ring comes late (restart_during_split): its member
#      reads SUSPEND before the quorate side's new member takes its number,
#      in every one of TRIES tries; the times from the cut are printed;
#   2. one node's link delayed 120-180 ms each way: another node's corosync
#      killed and restarted while members join on the others: no member of
#      the quorate side is aborted;
#   3. case 1 with node 0's own link delayed so: its corosync learns of the
#      cut seconds after the others, and a join of its own may have reached
#      it alone as the ring broke.
#   test_deadline.sh HARNESS VORCMD VORCMCTL [CASE...]
# TRIES (default 3), LEAD and START (seconds: E's corosync killed LEAD before
# the cut, started START after it) set case 1's tries.
# Exits 77 (skip) without root or corosync; VORCM_REQUIRE_CLUSTER=1 makes
# that a failure.
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
shift 3
CASES=${*:-1 2 3}
GRACE_MS=2000
GRACE_S=$(awk -v g="$GRACE_MS" 'BEGIN { print g / 1000 }')
SLACK_S=1
TRIES=${TRIES:-3}  # at most 31
LEAD=${LEAD:--0.1}
START=${START:-0.6}
SLOW_LOST=${SLOW_LOST:-}  # 1: node 0's link delayed 150 +- 30 ms in case 1 too

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cases.sh"

rel() { awk -v t="$1" -v a="$2" 'BEGIN { printf "%.2f", t - a }'; }
first_time() {  # the wall-clock time of NAME's first line that names its members
  local line
  line=$(grep -m 1 '"members"' "$WORK/$1.out") || return 1
  date -d "$(printf '%s\n' "$line" | sed -n 's/.*"time":"\([^"]*\)".*/\1/p')" +%s.%N
}
# take K NAME NUMBER: on node K, a join of NUMBER again and again until it is
# granted (the others hold it until the takeover); returns once it is.
take() {
  local k=$1 name=$2 number=$3 end=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$end" ]; do
    # Emptied here, not by the join started in the background: a refusal
    # left from the last try, read before the new join's shell empties the
    # file, would start yet another, refused by a join of ours still waiting.
    : >"$WORK/$name.out"
    member "$k" "$name" g --member "$number"
    wait_for 30 grep -qs -e '"members"' -e failed "$WORK/$name.out" || fail "$name: no answer"
    grep -q '"members"' "$WORK/$name.out" && return 0
    wait "${BGPIDS[-1]}" 2>/dev/null || true
    sleep 0.1
  done
  fail "$name: number $number never taken over: $(cat "$WORK/$name.out")"
}

case_1() {
  note "1. two nodes cut off while one restarts its corosync: the other's member stands down before the quorate side takes its number over"
  late_ring_tries
}

case_3() {
  note "3. the same with node 0's own link slow: its corosync learns of the cut seconds after the others'"
  SLOW_LOST=1 late_ring_tries
}

late_ring_tries() {
  cluster 5
  daemons 5
  [ -z "$SLOW_LOST" ] || "$HARNESS" delay 0 150 30 >/dev/null
  local i k cut suspend abort takeover
  for ((i = 1; i <= TRIES; i++)); do
    # Numbers of their own in each try (a group has 64): 2i - 1 and 2i.
    member 0 "a$i" g --member "$((2 * i - 1))"
    member 1 "b$i" g --member "$((2 * i))"
    wait_for 10 told "a$i" reconfiguration || fail "node 0's member: $(cat "$WORK/a$i.out")"
    wait_for 10 told "b$i" reconfiguration || fail "node 1's member: $(cat "$WORK/b$i.out")"
    restart_during_split 0 4 "1 2 3" "$LEAD" "$START"
    cut=$SEQ_CUT
    take 2 "t$i" "$((2 * i - 1))"
    takeover=$(first_time "t$i")
    wait_for 10 event_time "a$i" suspend '[0-9,]*' "$cut" >/dev/null ||
      fail "try $i: node 0's member never read SUSPEND: $(events_of "a$i")"
    suspend=$(event_time "a$i" suspend '[0-9,]*' "$cut")
    wait_for "$(ceil "$(sum "$GRACE_S" 10)")" event_time "a$i" abort '[0-9,]*' "$cut" >/dev/null ||
      fail "try $i: node 0's member never read ABORT: $(events_of "a$i")"
    abort=$(event_time "a$i" abort '[0-9,]*' "$cut")
    echo "    try $i: from the cut, node 0's SUSPEND after $(rel "$suspend" "$cut") s, its ABORT after $(rel "$abort" "$cut") s; the quorate side's takeover after $(rel "$takeover" "$cut") s"
    awk -v s="$suspend" -v t="$takeover" 'BEGIN { exit !(s < t) }' ||
      fail "try $i: node 0's member read SUSPEND $(rel "$suspend" "$takeover") s after node 2's member took its number"
    case " $(events_of "b$i")" in
      *" suspend "* | *" abort "*) fail "try $i: node 1's member, on the quorate side, read: $(events_of "b$i")" ;;
    esac
    "$HARNESS" heal >/dev/null
    for k in 0 1 2 3 4; do "$HARNESS" wait-ring "$k" 5 30 >/dev/null || fail "node $k never merged back"; done
    wait_for 20 sh -c '! kill -0 "$1" 2>/dev/null' sh "$(vorcmd_pid 4)" || fail "node 4's vorcmd outlived its corosync"
    start_vorcmd 4
    wait_for 30 same_state 5 || fail "try $i: states differ after the heal: $(groups_of 0) / $(groups_of 2)"
  done
}

case_2() {
  note "2. one link delayed: a corosync killed and restarted while members join on the others aborts no member of the quorate side"
  cluster 5
  daemons 5
  "$HARNESS" delay 2 150 30 >/dev/null
  local k n=0 t0
  for k in 0 1 2 3; do member "$k" "m$k" g --member "$k"; done
  for k in 0 1 2 3; do wait_for 20 told "m$k" reconfiguration || fail "node $k's member: $(cat "$WORK/m$k.out")"; done
  t0=$(now)
  "$HARNESS" kill 4 >/dev/null
  # Joins on the others while node 4 is gone and while it comes back.
  for k in 0 1 2 3 0 1; do
    n=$((n + 1))
    ctl "$k" --json join g --member "$((30 + n))" --count 1 >"$WORK/j$n.out" 2>&1 &
    BGPIDS+=($!)
    sleep 0.7
  done
  "$HARNESS" start 4 >/dev/null
  wait_for 20 sh -c '! kill -0 "$1" 2>/dev/null' sh "$(vorcmd_pid 4)" || fail "node 4's vorcmd outlived its corosync"
  start_vorcmd 4
  wait_for 60 same_state 5 || fail "states differ: $(groups_of 0) / $(groups_of 4)"
  sleep "$(sum "$GRACE_S" "$SLACK_S")"
  local w0 suspended resumed
  for k in 0 1 2 3; do
    case " $(events_of "m$k")" in
      *" abort "*) fail "node $k's member, on the quorate side, was aborted: $(events_of "m$k")" ;;
    esac
    w0=$(awk -v n="$(now)" -v t="$t0" -v w="$(wall)" 'BEGIN { printf "%.6f", w - (n - t) }')
    if suspended=$(event_time "m$k" suspend '[0-9,]*' "$w0") && resumed=$(event_time "m$k" resume '[0-9,]*' "$suspended"); then
      echo "    node $k's member suspended $(rel "$suspended" "$w0") s after the kill, for $(rel "$resumed" "$suspended") s"
    else
      echo "    node $k's member read: $(events_of "m$k")"
    fi
  done
  echo "    $(rel "$(now)" "$t0") s from the kill to one state again"
}

run_cases $CASES
