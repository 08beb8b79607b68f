#!/bin/bash
# A process with corosync's IPC rights but without the daemons' key
# (rogue_peer), in the daemons' group in the place of node 2's daemon: each
# forgery that would wipe or stall the cluster if a daemon sent it, and a
# replay of the daemons' own messages, is refused; the members on nodes 0
# and 1 keep their groups and are told no ABORT; the daemons log why. A
# daemon without the key does not start; one with another key grants nothing.
#   test_rogue.sh HARNESS VORCMD VORCMCTL ROGUE_PEER
# Exits 77 (skip) without root or corosync; VORCM_REQUIRE_CLUSTER=1 makes
# that a failure.
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
ROGUE=$4
shift 4
GRACE_MS=2000
SLACK_S=2

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cases.sh"

GROUP=vorcmd-vorcmtest
# What a transfer that waits for the rogue takes (token + consensus, the
# default state timeout), twice: its entry and its exit, with room.
settle() { sleep "$(awk -v d="$DETECT_S" -v s="$SLACK_S" 'BEGIN { print 2 * d + s }')"; }

# rogue_run ACTION [ROGUE-OPTION...]: the rogue on node 2, in the foreground,
# bounded by its own count and interval.
rogue_run() {
  local action=$1
  shift
  timeout 60 "$HARNESS" exec 2 "$ROGUE" -g "$GROUP" -n 2 -a "$action" "$@" >>"$WORK/rogue.out" 2>&1 ||
    fail "rogue_peer $action: $(tail -3 "$WORK/rogue.out")"
}

unharmed() {
  local name
  for name in m0 m1; do
    ! told "$name" abort || fail "$name was told ABORT: $(events_of "$name")"
  done
  for k in 0 1; do kill -0 "$(vorcmd_pid "$k")" || fail "node $k's daemon ended: $(tail -5 "$(vorcmd_log "$k")")"; done
  wait_for 10 same_state 2 || fail "the states differ: $(groups_of 0) / $(groups_of 1)"
  [ "$(groups_of 0)" = "$STATE0" ] || fail "the groups changed: $(groups_of 0), were $STATE0"
}

logged() { grep -q "$2" "$(vorcmd_log "$1")"; }

case_1() {
  note "1. a rogue in node 2's place: forgeries and replays are refused, the members unharmed"
  cluster 3
  start_vorcmd 0
  start_vorcmd 1
  for k in 0 1; do
    wait_for 20 ctl "$k" status >/dev/null 2>&1 || fail "node $k: vorcmd does not come up: $(tail -5 "$(vorcmd_log "$k")")"
  done
  member 0 m0 g --member 0
  member 1 m1 g --member 1
  wait_for 10 map_is m0 0,1 || fail "node 0's member: $(cat "$WORK/m0.out")"
  wait_for 10 map_is m1 0,1 || fail "node 1's member: $(cat "$WORK/m1.out")"
  STATE0=$(groups_of 0)
  local action
  for action in "sync" "quorum-true" "quorum-false -c 2 -i 1000" "rejoin -c 5 -i 1000"; do
    note "   $action"
    # shellcheck disable=SC2086  # the action and its options
    rogue_run $action
    settle
    unharmed
  done
  for k in 0 1; do
    logged "$k" "node 2 (pid [0-9]*) sent a message not sealed with this cluster's key; ignored" ||
      fail "node $k does not say why: $(tail -5 "$(vorcmd_log "$k")")"
  done
  note "   the daemons' own messages, captured in the group and sent again"
  rogue_run replay -w "$(awk -v d="$DETECT_S" 'BEGIN { print int(d * 1000) + 500 }')"
  settle
  unharmed
  grep -q "^sent replay" "$WORK/rogue.out" || fail "the rogue captured nothing to replay: $(tail -3 "$WORK/rogue.out")"
  for k in 0 1; do
    logged "$k" "node 2 (pid [0-9]*) sent a message sealed by another process; ignored" ||
      fail "node $k does not say why: $(tail -5 "$(vorcmd_log "$k")")"
  done
  note "   the rogue gone, a join completes"
  [ "$(join_outcome 0 after 5)" = granted ] || fail "a join after the rogue: $(join_outcome 0 after 5)"
}

case_2() {
  note "2. a daemon without the key does not start; one with another key grants nothing"
  cluster 3
  start_vorcmd 0
  wait_for 20 ctl 0 status >/dev/null 2>&1 || fail "node 0: vorcmd does not come up: $(tail -5 "$(vorcmd_log 0)")"
  local rc=0
  timeout 20 "$HARNESS" exec 1 "$VORCMD" --backend corosync --config "$WORK/vorcm1.conf" --rundir "$(rundir 1)" \
    --peer-key "$WORK/none.key" --foreground >"$WORK/nokey.log" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "a daemon without its key ended with $rc: $(cat "$WORK/nokey.log")"
  grep -q "the daemons' key $WORK/none.key: No such file or directory.*--peer-key" "$WORK/nokey.log" ||
    fail "no clear reason: $(cat "$WORK/nokey.log")"
  note "   with another key it hears no one and no one hears it: it grants nothing, and once it stops node 0 goes on"
  (umask 077 && head -c 32 /dev/urandom >"$WORK/other.key")
  "$HARNESS" exec 1 sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/other.pid" \
    "$VORCMD" --backend corosync --config "$WORK/vorcm1.conf" --rundir "$(rundir 1)" \
    --peer-key "$WORK/other.key" --foreground >"$WORK/otherkey.log" 2>&1 &
  BGPIDS+=($!)
  wait_for 20 grep -q "node 0 (pid [0-9]*) sent a message not sealed with this cluster's key; ignored" "$WORK/otherkey.log" ||
    fail "no reason: $(tail -5 "$WORK/otherkey.log")"
  logged 0 "node 1 (pid [0-9]*) sent a message not sealed with this cluster's key; ignored" ||
    fail "node 0 does not say why: $(tail -5 "$(vorcmd_log 0)")"
  wait_for 20 ctl 1 status >/dev/null 2>&1 || true
  [ "$(join_outcome 1 other 7)" = no-quorum ] || fail "a join on node 1 with another key: $(join_outcome 1 other 7)"
  kill "$(cat "$WORK/other.pid")"
  wait_for 10 sh -c '! kill -0 "$1" 2>/dev/null' sh "$(cat "$WORK/other.pid")" || fail "node 1's daemon does not stop"
  granted_on_0() { [ "$(join_outcome 0 after 5)" = granted ]; }
  wait_for 10 granted_on_0 || fail "node 0 after the other key: $(join_outcome 0 after 5)"
}

run_cases ${*:-1 2}
