#!/bin/bash
# Fencing with vorcmd --backend corosync on the harness, each node's
# processes in a PID namespace of their own; node 0 holds a watchdog (the
# tests' stand-in device, which resets the node by killing its namespace),
# the others none.
# - On a node cut off from the quorate side, a member that does not act on
#   its ABORT (a stopped one) is killed at the grace + the safety margin, one
#   that ends in time is not; the watchdog is fed again once none runs.
# - A clean stop with a member alive kills it at the safety margin, then
#   disarms.
# - A daemon killed and started again while its member runs: the new one
#   kills it, and the node is not reset.
# - The daemon and corosync stopped together: the node is reset within the
#   watchdog's timeout.
# - The daemon alone stopped: the node is reset and its numbers are freed.
#   test_fencing.sh HARNESS VORCMD VORCMCTL STANDIN
# Exits 77 (skip) without root or corosync; VORCM_REQUIRE_CLUSTER=1 makes
# that a failure. Each time the quorate side's map without a lost node's
# members must come only after they are gone (killed, or reset).
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
STANDIN=$4
GRACE_MS=2000
SAFETY_MS=500
# Above the longest sync of a quorate ring that holds an abort back (four
# detections, 8.8 s) + the safety margin, as the daemon requires.
TIMER_MS=10000
# Detection (token 1 s + consensus 1.2 s) + 1 s, as test_partitions.sh has it.
DETECT_BOUND_S=3.2
# Room for a loaded machine on top of what the settings give.
SLACK_S=1.5

. "$(dirname "$0")/lib.sh"

C=$WORK/c
cluster_up 3 "$C" --pid-namespaces
export VORCM_CLUSTER_DIR=$C
nodes="vorcm-node0 vorcm-node1 vorcm-node2"
WD=$WORK/watchdog0

# Pids inside a node are the node's: the node's own commands act on them.
in_node() { "$HARNESS" exec "$@"; }
alive() { in_node "$1" kill -0 "$2" 2>/dev/null; }
gone() { ! alive "$@"; }
daemon_pid() { cat "$WORK/vorcmd$1.nspid"; }
resets() { grep -c watchdog-reset "$WD.log" 2>/dev/null || true; }
only_init_left() { [ "$(in_node "$1" ps -e -o comm= | sort | tr '\n' ' ')" = "perl ps " ]; }

start_daemon() {
  local k=$1 watchdog=()
  # Node 0 holds a watchdog: the stand-in's, at a path of the test's own.
  [ "$k" != 0 ] || watchdog=(--watchdog "$WD")
  in_node "$k" env LD_PRELOAD="$STANDIN" VORCM_WATCHDOG_STANDIN="$WD" VORCM_WATCHDOG_RESET=namespace \
    sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/vorcmd$k.nspid" \
    "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$(rundir "$k")" \
    --grace-ms "$GRACE_MS" "${watchdog[@]}" --foreground --verbose 2>>"$WORK/vorcmd$k.log" &
  BGPIDS+=($!)
  wait_for 20 ctl "$k" status >/dev/null 2>&1 ||
    fail "node $k: vorcmd does not come up quorate: $(tail -5 "$WORK/vorcmd$k.log")"
}
# Node 0 after a reset: its corosync, then its daemon.
restart_node0() {
  "$HARNESS" start 0 >/dev/null
  for k in 0 1 2; do "$HARNESS" wait-ring "$k" 3 30 >/dev/null || fail "node $k: no 3-node ring"; done
  start_daemon 0
}
# stopped_member NAME N: member N on node 0 beside member 2, stopped, as
# one that does not act on what it is told; its pid in STOPPED.
# (After node 0's daemon left, the others' map drops its members only at
# the end of its takeover: its watchdog's timeout and the reset.)
stopped_member() {
  member 0 "$1" g --member "$2"
  wait_for "$(ceil "$(sum "$(takeover_end_s "$GRACE_MS"e-3 "$SAFETY_MS"e-3 "$TIMER_MS"e-3)" "$SLACK_S")")" \
    map_is other "2,$2" || fail "member 2 sees $(last_map other)"
  STOPPED=$(member_pid 0 g "$2")
  in_node 0 kill -STOP "$STOPPED"
}
# takeover_after NAME MAP SINCE T: NAME's first map MAP since the wall-clock
# time SINCE came after the wall-clock time T (the test saw T within 50 ms of
# it); one that has not come yet comes later.
takeover_after() {
  local tm
  tm=$(event_time "$1" reconfiguration "$2" "$3") || tm=$(wall)
  awk -v m="$tm" -v t="$4" 'BEGIN { printf "    the map without them %.2f s after\n", m - t; exit !(m >= t - 0.05) }'
}

for k in 0 1 2; do
  mkdir -p "$(rundir "$k")"
  printf 'ClusterName=vorcmtest\nPublicNodeNames=%s\nHostName=vorcm-node%s\nWatchdogSafetyMargin=%s\nWatchdogTimerMargin=%s\n' \
    "$nodes" "$k" "$SAFETY_MS" "$TIMER_MS" >"$WORK/vorcm$k.conf"
  start_daemon "$k"
done
grep -q "watchdog $WD (vorcm stand-in) armed: timeout $((TIMER_MS / 1000)) s" "$WORK/vorcmd0.log" ||
  fail "node 0 does not say it armed its watchdog: $(grep -i watchdog "$WORK/vorcmd0.log")"
grep -q "no watchdog: the members of a node that freezes" "$WORK/vorcmd1.log" ||
  fail "node 1 does not say that without a watchdog a frozen node's members are unprotected"
status_json 1 | grep -q '"unprotected":"no watchdog' || fail "node 1's status does not say it: $(status_json 1)"
status_json 0 | grep -q '"watchdog":{"device":"'"$WD"'","identity":"vorcm stand-in","timeout_s":'"$((TIMER_MS / 1000))"',"armed":true' ||
  fail "node 0's status does not show its watchdog: $(status_json 0)"
ctl 0 status | grep -q "^watchdog: $WD (vorcm stand-in), timeout $((TIMER_MS / 1000)) s, armed; last fed [0-9]* ms ago$" ||
  fail "node 0's status text: $(ctl 0 status)"
ctl 1 status | grep -q "^watchdog: none: no watchdog" || fail "node 1's status text: $(ctl 1 status)"

note "a cut-off node: its stopped member is killed at the grace + the safety margin, the other ends on its ABORT"
member 0 stuck g --member 0
member 0 keen g --member 1
member 1 other g --member 2
wait_for 10 map_is other 0,1,2 || fail "member 2 sees $(last_map other)"
stuck=$(member_pid 0 g 0)
keen=$(member_pid 0 g 1)
[ -n "$stuck" ] && [ -n "$keen" ] || fail "no pids for the members of node 0"
in_node 0 kill -STOP "$stuck"
t0=$(now)
cut_wall=$(wall)
"$HARNESS" cut 0 >/dev/null
wait_for 10 told keen suspend || fail "member 1 not suspended: $(events_of keen)"
ts=$(now)
# Suspended with members alive: not fed, and the status says why.
wait_for 2 sh -c '"$@" | grep -q "; not fed: this node is not quorate and member pid [0-9]* runs$"' sh \
  "$HARNESS" exec 0 "$VORCMCTL" --rundir "$(rundir 0)" status || fail "node 0's status: $(ctl 0 status || true)"
wait_for 10 told keen abort || fail "member 1 not aborted: $(events_of keen)"
wait_within "$t0" "$(sum "$DETECT_BOUND_S" "$((GRACE_MS + SAFETY_MS))e-3" "$SLACK_S")" "the stopped member's death" \
  gone 0 "$stuck"
tk=$(now)
killed_wall=$(wall)
# Never before its ABORT's time + the safety margin: the suspend came at the
# earliest at the cut, the ABORT a grace after the suspend.
awk -v a="$ts" -v b="$tk" -v lo="$(sum "$GRACE_MS"e-3 "$SAFETY_MS"e-3)" \
  'BEGIN { d = b - a; printf "    killed %.2f s after the suspend (grace + safety margin %.2f s)\n", d, lo; exit !(d >= lo - 0.2) }' ||
  fail "the stopped member was killed before the grace + the safety margin"
gone 0 "$keen" || wait_for 2 gone 0 "$keen" || fail "the member that read its ABORT still runs"
grep -q "group g member 0 (pid $stuck): alive [0-9]* ms after its ABORT (WatchdogSafetyMargin $SAFETY_MS ms): killed" \
  "$WORK/vorcmd0.log" || fail "node 0 does not log the kill: $(grep -i kill "$WORK/vorcmd0.log")"
if grep -q "(pid $keen): alive" "$WORK/vorcmd0.log"; then fail "the member that ended in time was killed"; fi
status_json 0 | grep -q '"kills":1,' || fail "node 0's status does not count one kill: $(status_json 0)"
ctl 0 --json events | grep -q '"kind":"fence","what":"killed the process of group g member 0"' ||
  fail "node 0's events hold no fence: $(ctl 0 --json events)"
takeover_after other 2 "$cut_wall" "$killed_wall" || fail "the quorate side took the number over before the member's death"

note "the cut-off node's watchdog is fed again once none of its members runs: no reset"
sleep "$(sum "$TIMER_MS"e-3 1)"
[ "$(resets)" = 0 ] || fail "node 0 was reset: $(cat "$WD.log")"
alive 0 "$(daemon_pid 0)" || fail "node 0's daemon is gone"
grep -q "watchdog $WD: fed again" "$WORK/vorcmd0.log" ||
  fail "node 0's watchdog was not fed again: $(grep -i watchdog "$WORK/vorcmd0.log")"
"$HARNESS" heal >/dev/null
for k in 0 1 2; do "$HARNESS" wait-ring "$k" 3 30 >/dev/null || fail "node $k never merged back"; done
wait_for 10 same_state 3 || fail "states differ after the heal"

note "a clean stop with a member alive: ABORT, the kill at the safety margin, then the disarm"
stopped_member last 5
last=$STOPPED
in_node 0 kill -TERM "$(daemon_pid 0)"
wait_for "$(ceil "$(sum "$SAFETY_MS"e-3 "$SLACK_S")")" gone 0 "$last" || fail "the stopped member outlived the stop"
wait_for 5 grep -q "watchdog-close disarmed=1" "$WD.log" || fail "the stop did not disarm the watchdog: $(cat "$WD.log")"
[ ! -e "$(rundir 0)/vorcmd.members" ] || fail "the stop left its record of members"
wait_for 10 gone 0 "$(daemon_pid 0)" || fail "node 0's daemon does not end"
start_daemon 0

note "a daemon killed and started again while its member runs: the new one kills it first; no reset"
stopped_member orphan 6
orphan=$STOPPED
in_node 0 kill -KILL "$(daemon_pid 0)"
wait_for 5 gone 0 "$(daemon_pid 0)" || fail "node 0's daemon outlives its kill"
alive 0 "$orphan" || fail "the member went with its daemon"
start_daemon 0
gone 0 "$orphan" || wait_for 2 gone 0 "$orphan" || fail "the new daemon left its predecessor's member running"
grep -q "pid $orphan, a member of the daemon before this one, still ran .*: killed" "$WORK/vorcmd0.log" ||
  fail "the new daemon does not log the kill: $(tail -5 "$WORK/vorcmd0.log")"
sleep "$(sum "$TIMER_MS"e-3 1)"
[ "$(resets)" = 0 ] || fail "node 0 was reset across its daemon's restart: $(cat "$WD.log")"

note "the daemon and corosync stopped together while a member runs: the node is reset within the timeout"
member 0 frozen g --member 7
wait_for 10 map_is other 2,7 || fail "member 2 sees $(last_map other)"
t0=$(now)
freeze_wall=$(wall)
in_node 0 kill -STOP "$(daemon_pid 0)" "$(cat "$C/node0/run/corosync.pid")"
wait_within "$t0" "$(sum "$TIMER_MS"e-3 "$SLACK_S")" "node 0's reset" sh -c '[ "$(grep -c watchdog-reset "$1")" = 1 ]' sh "$WD.log"
reset_wall=$(wall)
# The device fired a timeout after the last feed, which came before the freeze.
sed -n 's/^\([0-9.]*\) watchdog-reset last-feed=\([0-9.]*\) killed=namespace$/\1 \2/p' "$WD.log" |
  awk -v w="$((TIMER_MS / 1000))" '{ d = $1 - $2; printf "    reset %.2f s after the last feed (timeout %d s)\n", d, w; ok = d >= w && d <= w + 0.5 }
    END { exit !ok }' || fail "the reset is not the timeout after the last feed: $(cat "$WD.log")"
wait_for 5 only_init_left 0 || fail "processes of node 0 outlive its reset: $(in_node 0 ps -e -o pid,comm,stat)"
wait_for "$(ceil "$(sum "$DETECT_BOUND_S" "$(takeover_s 1 "$GRACE_MS"e-3 "$SAFETY_MS"e-3 0 "$TIMER_MS"e-3)" "$SLACK_S")")" \
  map_is other 2 || fail "the others never took node 0's number over: member 2 sees $(last_map other)"
takeover_after other 2 "$freeze_wall" "$reset_wall" || fail "the others took node 0's numbers over before its reset"
restart_node0

note "the daemon alone stopped while a member runs: the node is reset, and only then are its numbers freed"
member 0 held g --member 8
wait_for 10 map_is other 2,8 || fail "member 2 sees $(last_map other)"
before=$(resets)
t0=$(now)
stop_wall=$(wall)
in_node 0 kill -STOP "$(daemon_pid 0)"
wait_within "$t0" "$(sum "$TIMER_MS"e-3 "$SLACK_S")" "node 0's reset" \
  sh -c '[ "$(grep -c watchdog-reset "$1")" = "$2" ]' sh "$WD.log" $((before + 1))
reset_wall=$(wall)
wait_for 5 only_init_left 0 || fail "processes of node 0 outlive its reset: $(in_node 0 ps -e -o pid,comm,stat)"
wait_for "$(ceil "$(sum "$DETECT_BOUND_S" "$(takeover_s 1 "$GRACE_MS"e-3 "$SAFETY_MS"e-3 0 "$TIMER_MS"e-3)" "$SLACK_S")")" \
  map_is other 2 || fail "node 0's number is never freed: member 2 sees $(last_map other)"
# While its corosync ran, the others held the number: freed only after the reset.
takeover_after other 2 "$stop_wall" "$reset_wall" || fail "the others took node 0's number over before its reset"
echo "all fencing cases passed"
