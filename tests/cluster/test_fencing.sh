#!/bin/bash
# Fencing with vorcmd --backend corosync on the harness: on a node cut off
# from the quorate side, a member that does not act on its ABORT (here a
# stopped one) is killed at the grace + the safety margin, one that ends in
# time is not; the node's watchdog (the tests' stand-in device) is fed again
# once no member of it runs, so that the node is not reset.
#   test_fencing.sh HARNESS VORCMD VORCMCTL STANDIN
# Exits 77 (skip) without root or corosync; VORCM_REQUIRE_CLUSTER=1 makes
# that a failure. VORCM_CHECK_TAKEOVER_BOUND=1 also checks that the quorate
# side's map without the killed member comes only after its death, which
# needs the takeover bound computed from the lost node's own values.
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
STANDIN=$4
GRACE_MS=2000
SAFETY_MS=500
TIMER_MS=5000
# Detection (token 1 s + consensus 1.2 s) + 1 s, as test_partitions.sh has it.
DETECT_BOUND_S=3.2
# Room for a loaded machine on top of what the settings give.
SLACK_S=1.5

. "$(dirname "$0")/lib.sh"

C=$WORK/c
cluster_up 3 "$C"
export VORCM_CLUSTER_DIR=$C
nodes="vorcm-node0 vorcm-node1 vorcm-node2"
for k in 0 1 2; do
  mkdir -p "$(rundir "$k")"
  printf 'ClusterName=vorcmtest\nPublicNodeNames=%s\nHostName=vorcm-node%s\nWatchdogSafetyMargin=%s\nWatchdogTimerMargin=%s\n' \
    "$nodes" "$k" "$SAFETY_MS" "$TIMER_MS" >"$WORK/vorcm$k.conf"
  watchdog=()
  # Node 0 holds a watchdog: the stand-in's, at a path of the test's own.
  [ "$k" != 0 ] || watchdog=(--watchdog "$WORK/watchdog0")
  "$HARNESS" exec "$k" env LD_PRELOAD="$STANDIN" VORCM_WATCHDOG_STANDIN="$WORK/watchdog0" \
    sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/vorcmd$k.pid" \
    "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$(rundir "$k")" \
    --grace-ms "$GRACE_MS" "${watchdog[@]}" --foreground --verbose 2>>"$WORK/vorcmd$k.log" &
  BGPIDS+=($!)
done
for k in 0 1 2; do
  wait_for 20 ctl "$k" status >/dev/null 2>&1 ||
    fail "node $k: vorcmd does not come up quorate: $(tail -5 "$WORK/vorcmd$k.log")"
done
grep -q "watchdog $WORK/watchdog0 (vorcm stand-in) armed: timeout 5 s" "$WORK/vorcmd0.log" ||
  fail "node 0 does not say it armed its watchdog: $(grep -i watchdog "$WORK/vorcmd0.log")"
grep -q "no watchdog: the members of a node that freezes" "$WORK/vorcmd1.log" ||
  fail "node 1 does not say that without a watchdog a frozen node's members are unprotected"
status_json 1 | grep -q '"unprotected":"no watchdog' || fail "node 1's status does not say it: $(status_json 1)"
status_json 0 | grep -q '"watchdog":{"device":"'"$WORK"'/watchdog0","identity":"vorcm stand-in","timeout_s":5,"armed":true' ||
  fail "node 0's status does not show its watchdog: $(status_json 0)"
ctl 0 status | grep -q "^watchdog: $WORK/watchdog0 (vorcm stand-in), timeout 5 s, armed; last fed [0-9]* ms ago$" ||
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
kill -STOP "$stuck"
t0=$(now)
cut_wall=$(wall)
"$HARNESS" cut 0 >/dev/null
wait_for 10 told keen suspend || fail "member 1 not suspended: $(events_of keen)"
ts=$(now)
# Suspended with members alive: not fed, and the status says why.
wait_for 2 sh -c '"$@" | grep -q "; not fed: this node is not quorate and member pid [0-9]* runs$"' sh \
  "$HARNESS" exec 0 "$VORCMCTL" --rundir "$(rundir 0)" status || fail "node 0's status: $(ctl 0 status || true)"
wait_for 10 told keen abort || fail "member 1 not aborted: $(events_of keen)"
gone() { ! kill -0 "$1" 2>/dev/null; }
wait_within "$t0" "$(sum "$DETECT_BOUND_S" "$((GRACE_MS + SAFETY_MS))e-3" "$SLACK_S")" "the stopped member's death" \
  gone "$stuck"
tk=$(now)
killed_wall=$(wall)
# Never before its ABORT's time + the safety margin: the suspend came at the
# earliest at the cut, the ABORT a grace after the suspend.
awk -v a="$ts" -v b="$tk" -v lo="$(sum "$GRACE_MS"e-3 "$SAFETY_MS"e-3)" \
  'BEGIN { d = b - a; printf "    killed %.2f s after the suspend (grace + safety margin %.2f s)\n", d, lo; exit !(d >= lo - 0.2) }' ||
  fail "the stopped member was killed before the grace + the safety margin"
gone "$keen" || wait_for 2 gone "$keen" || fail "the member that read its ABORT still runs"
grep -q "group g member 0 (pid $stuck): alive [0-9]* ms after its ABORT (WatchdogSafetyMargin $SAFETY_MS ms): killed" \
  "$WORK/vorcmd0.log" || fail "node 0 does not log the kill: $(grep -i kill "$WORK/vorcmd0.log")"
if grep -q "(pid $keen): alive" "$WORK/vorcmd0.log"; then fail "the member that ended in time was killed"; fi
status_json 0 | grep -q '"kills":1,' || fail "node 0's status does not count one kill: $(status_json 0)"
ctl 0 --json events | grep -q '"kind":"fence","what":"killed the process of group g member 0"' ||
  fail "node 0's events hold no fence: $(ctl 0 --json events)"
if [ "${VORCM_CHECK_TAKEOVER_BOUND:-0}" = 1 ]; then
  # The death was seen within 50 ms of it.
  tm=$(event_time other reconfiguration 2 "$cut_wall") || fail "member 2 saw no map without node 0's members"
  awk -v m="$tm" -v k="$killed_wall" 'BEGIN { exit !(m >= k - 0.05) }' ||
    fail "the quorate side took the number over before the member's death"
fi

note "the cut-off node's watchdog is fed again once none of its members runs: no reset"
sleep "$(sum "$TIMER_MS"e-3 1)"
if grep -q watchdog-reset "$WORK/watchdog0.log"; then fail "node 0 was reset: $(cat "$WORK/watchdog0.log")"; fi
kill -0 "$(cat "$WORK/vorcmd0.pid")" || fail "node 0's daemon is gone"
grep -q "watchdog $WORK/watchdog0: fed again" "$WORK/vorcmd0.log" ||
  fail "node 0's watchdog was not fed again: $(grep -i watchdog "$WORK/vorcmd0.log")"
"$HARNESS" heal >/dev/null
for k in 0 1 2; do "$HARNESS" wait-ring "$k" 3 30 >/dev/null || fail "node $k never merged back"; done
wait_for 10 same_state 3 || fail "states differ after the heal"

note "a clean stop with a member alive: ABORT, the kill at the safety margin, then the disarm"
member 0 last g --member 5
wait_for 10 map_is other 2,5 || fail "member 2 sees $(last_map other)"
last=$(member_pid 0 g 5)
kill -STOP "$last"
kill -TERM "$(cat "$WORK/vorcmd0.pid")"
wait_for "$(ceil "$(sum "$SAFETY_MS"e-3 "$SLACK_S")")" gone "$last" || fail "the stopped member outlived the stop"
wait_for 5 grep -q "watchdog-close disarmed=1" "$WORK/watchdog0.log" ||
  fail "the stop did not disarm the watchdog: $(cat "$WORK/watchdog0.log")"
[ ! -e "$(rundir 0)/vorcmd.members" ] || fail "the stop left its record of members"
echo "all fencing cases passed"
