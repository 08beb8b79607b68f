#!/bin/bash
# Fault sequences that broke the corosync backend's membership, each replayed
# on a cluster of its own: a cut one ring after a change no daemon saw, a
# paused daemon during another's restart, a stalled corosync under a held
# member, a 2 | 3 split's reconfigurations, and status with the node's
# corosync stopped. Every case runs, each failure is reported, and the script
# fails if any did. Bounds follow from the harness's token, corosync's
# consensus (1.2 token), vorcmd's grace time and a slack for a loaded machine.
#   test_sequences.sh HARNESS VORCMD VORCMCTL [CASE...]
# CASE is a case's number (1 to 5); all of them by default.
# Exits 77 (skip) without root or corosync; VORCM_REQUIRE_CLUSTER=1 makes
# that a failure.
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
shift 3
CASES=${*:-1 2 3 4 5}
GRACE_MS=2000
GRACE_S=$(awk -v g="$GRACE_MS" 'BEGIN { print g / 1000 }')
SLACK_S=1

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cases.sh"

# A cluster of N nodes for case CASE, a daemon on each.
cluster_with_daemons() {
  cluster "$1"
  daemons "$1"
}
stop_vorcmd() {
  local pid
  pid=$(vorcmd_pid "$1")
  kill "$pid"
  wait_for 10 sh -c '! kill -0 "$1" 2>/dev/null' sh "$pid" || fail "node $1's vorcmd does not stop"
}
corosync_pid() { "$HARNESS" exec "$1" cat /run/corosync.pid; }
answers() { timeout -k 1 5 "$VORCMCTL" --rundir "$(rundir "$1")" nodes >/dev/null 2>&1; }


# Every map NAME read since its LINE-th event, one a line.
maps_since() { tail -n +"$(($2 + 1))" "$WORK/$1.out" | sed -n 's/.*"members":\[\([0-9,]*\)\].*/\1/p'; }
events_since() { tail -n +"$(($2 + 1))" "$WORK/$1.out" | sed -n 's/.*"event":"\([a-z]*\)".*/\1/p' | tr '\n' ' '; }
lines() { wc -l <"$WORK/$1.out"; }

case_1() {
  note "1. a node cut off one ring after a change no daemon saw: it loses quorum and grants nothing; the heal and the next change make it quorate"
  cluster_with_daemons 5
  member 2 c1m1 g --member 1
  wait_for 10 map_is c1m1 1 || fail "node 2's member: $(cat "$WORK/c1m1.out")"
  stop_vorcmd 4
  kill -KILL "$(corosync_pid 4)"
  # A ring without node 4 that no change of the daemons' group goes with.
  for k in 0 1 2 3; do "$HARNESS" wait-ring "$k" 4 20 >/dev/null || fail "node $k keeps node 4 in its ring"; done
  local seen t0
  seen=$(lines c1m1)
  t0=$(now)
  "$HARNESS" split "0" "1 2 3" >/dev/null
  wait_within "$t0" "$(sum "$DETECT_S" "$SLACK_S")" "node 0's loss of quorum" quorate_is 0 false
  [ "$(join_outcome 0 g 1)" = no-quorum ] || fail "a join of member 1 on the cut node 0: $(join_outcome 0 g 1)"
  sleep "$(sum "$GRACE_S" "$SLACK_S")"
  case " $(events_since c1m1 "$seen")" in
    *" suspend "* | *" abort "*) fail "node 2's member, on the quorate side, read: $(events_since c1m1 "$seen")" ;;
  esac
  map_is c1m1 1 || fail "node 2's member's map: $(last_map c1m1)"
  [ "$(member_pid 1 g 1)" = "$(member_pid 2 g 1)" ] && [ -n "$(member_pid 1 g 1)" ] ||
    fail "the quorate side lost member 1: $(groups_of 1)"
  t0=$(now)
  "$HARNESS" heal >/dev/null
  for k in 0 1 2 3; do "$HARNESS" wait-ring "$k" 4 30 >/dev/null || fail "node $k never merged back"; done
  wait_within "$t0" "$(sum "$DETECT_S" "$SLACK_S")" "node 0's quorum after the heal" quorate_is 0 true
  wait_for 5 same_state 4 || fail "states differ after the heal: $(groups_of 0) / $(groups_of 1)"
  [ -n "$(member_pid 0 g 1)" ] || fail "node 0 lost member 1 of the quorate side: $(groups_of 0)"
  note "   the next change: node 4 back"
  "$HARNESS" start 4 >/dev/null
  start_vorcmd 4
  for k in 0 1 2 3 4; do
    wait_for 20 quorate_is "$k" true || fail "node $k not quorate after node 4 came back"
  done
  wait_for 5 same_state 5 || fail "states differ after node 4 came back: $(groups_of 0) / $(groups_of 4)"
  map_is c1m1 1 || fail "node 2's member: $(events_since c1m1 "$seen")"
}

case_2() {
  note "2. a paused daemon does not freeze the others: another's restart and a join finish in time; its member keeps its number"
  cluster_with_daemons 5
  member 4 c2m4 g --member 4
  member 0 c2m0 g --member 0
  wait_for 10 map_is c2m0 0,4 || fail "node 0's member: $(cat "$WORK/c2m0.out")"
  local t0 ts tj pause=12
  t0=$(now)
  kill -STOP "$(vorcmd_pid 4)"
  # Whatever happens meanwhile, it runs again after the pause.
  ( sleep_until "$(sum "$t0" "$pause")"; kill -CONT "$(vorcmd_pid 4)" ) &
  sleep 2
  stop_vorcmd 3
  ts=$(now)
  start_vorcmd 3
  ( wait_for $((pause + 10)) answers 3 && now >"$WORK/c2.ready" ) &
  sleep 1
  tj=$(now)
  ( join_outcome 0 g 5 >"$WORK/c2.join"; now >"$WORK/c2.joined" ) &
  # The others leave the paused daemon out of the view change after token
  # + consensus; its member's number stays taken.
  sleep "$(sum "$DETECT_S" "$SLACK_S")"
  ( join_outcome 1 g 4 >"$WORK/c2.held" ) &
  wait_for $((pause + 10)) test -s "$WORK/c2.ready" || fail "node 3's new daemon never answered"
  wait_for 10 test -s "$WORK/c2.joined" || fail "the join on node 0 never ended"
  within "$ts" "$(cat "$WORK/c2.ready")" "$(sum "$DETECT_S" "$SLACK_S")" "node 3's restarted daemon's first answer" ||
    fail "node 3's restarted daemon answered too late"
  within "$tj" "$(cat "$WORK/c2.joined")" "$(sum "$DETECT_S" "$(takeover_s "$TOKEN_S" "$GRACE_S")" "$SLACK_S")" "the join on node 0" ||
    fail "the join on node 0 ended too late"
  [ "$(cat "$WORK/c2.join")" = granted ] || fail "the join on node 0: $(cat "$WORK/c2.join")"
  wait_for 10 test -s "$WORK/c2.held" || fail "the join of the paused node's number never ended"
  local held
  held=$(cat "$WORK/c2.held")
  sleep_until "$(sum "$t0" "$pause")"
  [ "$held" = in-use ] || fail "a join of the paused node's member number 4 on node 1: $held"
  wait_for "$(ceil "$(sum "$DETECT_S" "$SLACK_S")")" same_state 5 || fail "states differ after SIGCONT: $(groups_of 0) / $(groups_of 4)"
  [ "$(member_pid 0 g 4)" = "$(member_pid 4 g 4)" ] && [ -n "$(member_pid 0 g 4)" ] ||
    fail "the paused node's member is gone: $(groups_of 0)"
  # Without proof that its corosync delivers, the woken daemon stands its
  # member down, and resumes it once another daemon confirms the ring.
  if told c2m4 abort; then fail "the paused node's member was aborted: $(events_of c2m4)"; fi
  wait_for 5 resumed_last c2m4 || fail "the paused node's member stays suspended: $(events_of c2m4)"
}

case_3() {
  note "3. a stalled corosync: its node's member is suspended and then aborted; the others' map without it stays so after the merge"
  cluster_with_daemons 3
  local k
  for k in 0 1 2; do member "$k" "c3m$((k + 1))" g --member $((k + 1)); done
  for k in 1 2 3; do wait_for 10 map_is "c3m$k" 1,2,3 || fail "member $k: $(cat "$WORK/c3m$k.out")"; done
  local seen2 seen3 t0
  seen2=$(lines c3m2)
  seen3=$(lines c3m3)
  t0=$(now)
  kill -STOP "$(corosync_pid 0)"
  wait_within "$t0" "$(sum "$TOKEN_S" "$SLACK_S")" "member 1's SUSPEND with its corosync stopped" told c3m1 suspend
  wait_within "$t0" "$(sum "$DETECT_S" "$(takeover_s "$TOKEN_S" "$GRACE_S")" "$SLACK_S")" "the others' map without member 1" map_is c3m2 2,3
  sleep_until "$(sum "$t0" 5)"
  kill -CONT "$(corosync_pid 0)"
  t0=$(now)
  wait_within "$t0" "$(sum "$DETECT_S" "$SLACK_S")" "member 1's ABORT after the merge" told c3m1 abort
  for k in 0 1 2; do "$HARNESS" wait-ring "$k" 3 30 >/dev/null || fail "node $k never merged back"; done
  sleep "$(sum "$GRACE_S" "$SLACK_S")"
  for k in 2 3; do
    local seen
    seen=$([ "$k" = 2 ] && echo "$seen2" || echo "$seen3")
    maps_since "c3m$k" "$seen" | grep -qx '1,2,3' &&
      fail "member $k got member 1 back after its removal: $(maps_since "c3m$k" "$seen" | tr '\n' ' ')"
    map_is "c3m$k" 2,3 || fail "member $k's map: $(last_map "c3m$k")"
  done
  wait_for 5 same_state 3 || fail "states differ after the merge: $(groups_of 0) / $(groups_of 1)"
  [ -z "$(member_pid 1 g 1)" ] || fail "member 1 is back in the state: $(groups_of 1)"
}

case_4() {
  note "4. a 2 | 3 split gives each survivor one reconfiguration"
  cluster_with_daemons 5
  local k seen=()
  for k in 0 1 2 3 4; do member "$k" "c4m$k" g --member "$k"; done
  for k in 0 1 2 3 4; do wait_for 10 map_is "c4m$k" 0,1,2,3,4 || fail "member $k: $(cat "$WORK/c4m$k.out")"; done
  for k in 2 3 4; do seen[k]=$(lines "c4m$k"); done
  "$HARNESS" split "0 1" "2 3 4" >/dev/null
  sleep "$(sum "$DETECT_S" "$(takeover_s "$TOKEN_S" "$GRACE_S")" "$SLACK_S" 1)"
  for k in 2 3 4; do
    [ "$(events_since "c4m$k" "${seen[k]}")" = "reconfiguration " ] && [ "$(maps_since "c4m$k" "${seen[k]}")" = 2,3,4 ] ||
      fail "member $k after the split: $(events_since "c4m$k" "${seen[k]}")with maps $(maps_since "c4m$k" "${seen[k]}" | tr '\n' ' ')"
  done
}

case_5() {
  note "5. with its corosync stopped, a node answers status, nodes, info and group at once"
  cluster_with_daemons 3
  member 0 c5m0 g --member 0
  wait_for 10 map_is c5m0 0 || fail "node 0's member: $(cat "$WORK/c5m0.out")"
  kill -STOP "$(corosync_pid 0)"
  local cmd t0 rc
  for cmd in status nodes info "group g"; do
    t0=$(now)
    # shellcheck disable=SC2086  # the command and its operand
    rc=$( { timeout -k 1 10 "$VORCMCTL" --rundir "$(rundir 0)" $cmd >/dev/null 2>&1; echo $?; } 2>/dev/null)
    case $rc in 124 | 137 | 3) fail "$cmd on node 0 got no answer within 10 s (status $rc)" ;; esac
    within "$t0" "$(now)" "$SLACK_S" "$cmd on node 0" || fail "$cmd on node 0 took too long"
  done
  kill -CONT "$(corosync_pid 0)"
}

# shellcheck disable=SC2086  # the case numbers
run_cases $CASES
