#!/bin/bash
# vorcmd under votequorum's ways out of a tie, each case on a cluster of its
# own: two nodes and a quorum device (corosync-qnetd in a namespace of its
# own) with one node cut off, and with the device stopped; four nodes split
# 2 | 2 with a device and with auto_tie_breaker; two_node without a device;
# quorum settings that are no numbers in their range.
# Bounds follow from the harness's token, corosync's consensus (1.2 token),
# the device's timeout, vorcmd's grace time and a slack for a loaded machine.
#   test_quorum_options.sh HARNESS VORCMD VORCMCTL [CASE...]
# CASE is a case's number (1 to 6); all of them by default.
# Exits 77 (skip) without root, corosync, corosync-qnetd or corosync-qdevice;
# VORCM_REQUIRE_CLUSTER=1 makes that a failure.
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
shift 3
CASES=${*:-1 2 3 4 5 6}
GRACE_MS=2000
DEVICE_MS=3000  # quorum.device.timeout: the lost side keeps the device's vote up to 2 of it
GRACE_S=$(awk -v g="$GRACE_MS" 'BEGIN { print g / 1000 }')
DEVICE_S=$(awk -v t="$DEVICE_MS" 'BEGIN { print t / 1000 }')
HOLD_S=$(awk -v t="$DEVICE_MS" 'BEGIN { print 2 * t / 1000 }')
SLACK_S=1

. "$(dirname "$0")/lib.sh"
need_tools corosync-qnetd corosync-qdevice

. "$(dirname "$0")/cases.sh"

# members N: member K+1 of group g on node K, each with the map of all.
members() {
  local k all=""
  for ((k = 0; k < $1; k++)); do
    all+="${all:+,}$((k + 1))"
    member "$k" "c$CASE.m$k" g --member $((k + 1))
  done
  for ((k = 0; k < $1; k++)); do
    wait_for 10 map_is "c$CASE.m$k" "$all" || fail "member on node $k: $(cat "$WORK/c$CASE.m$k.out")"
  done
}
# event_within W0 BOUND WHAT NAME EVENT MAP: NAME reads EVENT (with MAP) by
# W0 + BOUND as its own time says, however late the test looks; echoes
# the time.
event_within() {
  local w0=$1 bound=$2 what=$3 t
  shift 3
  wait_for "$(ceil "$(sum "$bound" 5)")" event_time "$@" "$w0" >/dev/null ||
    fail "$what: not within $bound s (nor 5 s more)"
  t=$(event_time "$@" "$w0")
  within "$w0" "$t" "$bound" "$what" >&2 || fail "$what came too late"
  echo "$t"
}
# not_before T A: T is not before A, to within the 20 ms in which two tools
# print what their daemons tell them at the same moment.
not_before() { awk -v t="$1" -v a="$2" 'BEGIN { exit !(t >= a - 0.02) }'; }

case_1() {
  note "1. two nodes and a quorum device, node 1 cut off: node 1's member is suspended when its quorum goes and aborted at the grace; node 0's map without it is valid only after both"
  cluster 2 --qdevice ffsplit --device-timeout "$DEVICE_MS"
  daemons 2
  members 2
  status_json 0 | grep -q '"device":{"name":"[^"]*","votes":1,"alive":true,"voting":true}' ||
    fail "node 0's status shows no voting device: $(status_json 0)"
  local w0 lost abort map
  w0=$(wall)
  "$HARNESS" cut 1 >/dev/null
  lost=$(event_within "$w0" "$(sum "$DETECT_S" "$HOLD_S" "$SLACK_S")" "node 1's SUSPEND" c1.m1 suspend '[0-9,]*')
  abort=$(event_within "$w0" "$(sum "$DETECT_S" "$HOLD_S" "$GRACE_S" "$SLACK_S")" "node 1's ABORT" c1.m1 abort '[0-9,]*')
  map=$(event_within "$w0" "$(sum "$DETECT_S" "$(takeover_s "$TOKEN_S" "$GRACE_S" 1 "$HOLD_S")" "$SLACK_S")" \
    "node 0's map without node 1" c1.m0 reconfiguration 1)
  awk -v w="$w0" -v l="$lost" -v a="$abort" -v m="$map" \
    'BEGIN { printf "    from the cut: node 1 suspended %.2f s, aborted %.2f s; node 0 takes over %.2f s\n", l - w, a - w, m - w }'
  not_before "$map" "$abort" || fail "node 0's map came before node 1's ABORT"
  ! told c1.m0 suspend && ! told c1.m0 abort || fail "node 0's member read: $(events_of c1.m0)"
  status_json 1 | grep -q '"quorate":false' || fail "node 1 says it is quorate: $(status_json 1)"
  [ "$(join_outcome 0 g 2)" = granted ] || fail "node 0 does not grant node 1's number"
  "$HARNESS" heal >/dev/null
  for k in 0 1; do "$HARNESS" wait-ring "$k" 2 30 >/dev/null || fail "node $k never merged back"; done
  wait_for "$(ceil "$(sum "$DETECT_S" "$HOLD_S" "$SLACK_S")")" quorate_is 1 true || fail "node 1 not quorate after the heal"
  wait_for 5 same_state 2 || fail "states differ after the heal: $(groups_of 0) / $(groups_of 1)"
}

case_2() {
  note "2. two nodes, the device stopped: nothing changes while both are up; then a cut leaves neither side quorate and both members are aborted at the grace (the device might have voted for the other)"
  cluster 2 --qdevice ffsplit --device-timeout "$DEVICE_MS"
  daemons 2
  members 2
  "$HARNESS" qnetd stop >/dev/null
  sleep "$(sum "$HOLD_S" "$DETECT_S" "$SLACK_S")"
  for k in 0 1; do
    ! told "c2.m$k" suspend || fail "member on node $k read: $(events_of "c2.m$k")"
    quorate_is "$k" true || fail "node $k lost quorum with its peer up: $(status_json "$k")"
  done
  status_json 0 | grep -q '"voting":false' || fail "node 0's status shows the stopped device voting: $(status_json 0)"
  for k in 0 1; do
    grep -q "warning: corosync: quorum device [^ ]* (1 vote): its vote is not cast for this partition" "$(vorcmd_log "$k")" ||
      fail "node $k does not log the device's loss: $(grep -i device "$(vorcmd_log "$k")")"
  done
  local w0 k
  w0=$(wall)
  "$HARNESS" cut 1 >/dev/null
  for k in 0 1; do
    event_within "$w0" "$(sum "$DETECT_S" "$DEVICE_S" "$SLACK_S")" "node $k's SUSPEND" "c2.m$k" suspend '[0-9,]*' >/dev/null
    event_within "$w0" "$(sum "$DETECT_S" "$DEVICE_S" "$GRACE_S" "$SLACK_S")" "node $k's ABORT" "c2.m$k" abort '[0-9,]*' >/dev/null
  done
  "$HARNESS" heal >/dev/null
  "$HARNESS" qnetd start >/dev/null
  for k in 0 1; do "$HARNESS" wait-ring "$k" 2 30 >/dev/null || fail "node $k never merged back"; done
  wait_for 20 quorate_is 0 true || fail "node 0 not quorate after the heal"
  wait_for 5 same_state 2 || fail "states differ after the heal: $(groups_of 0) / $(groups_of 1)"
  device_back() { tail -n 1 <(grep "corosync: quorum device" "$(vorcmd_log 0)") | grep -q "vorcmd: corosync: quorum device [^ ]* (1 vote): its vote is cast for this partition$"; }
  wait_for 20 device_back || fail "node 0 does not log the device back: $(grep -i device "$(vorcmd_log 0)")"
  ! grep -q "warning: .*regained quorum\|warning: .*has quorum" "$(vorcmd_log 0)" || fail "quorum back logged as a warning: $(grep -i quorum "$(vorcmd_log 0)")"
}

# four_split HOLD LATE HARNESS-OPTION...: 4 nodes split 2 | 2; the side of
# node 0 carries on, its map valid by the detection, HOLD seconds and the
# grace; the other loses quorum by the detection and LATE seconds (the
# device's answer) and is aborted at the grace.
four_split() {
  local hold=$1 late=$2
  shift 2
  cluster 4 "$@"
  daemons 4
  members 4
  local w0 k abort last=0 map
  w0=$(wall)
  "$HARNESS" split "0 1" "2 3" >/dev/null
  for k in 2 3; do
    event_within "$w0" "$(sum "$DETECT_S" "$late" "$SLACK_S")" "node $k's SUSPEND" "c$CASE.m$k" suspend '[0-9,]*' >/dev/null
    abort=$(event_within "$w0" "$(sum "$DETECT_S" "$late" "$GRACE_S" "$SLACK_S")" "node $k's ABORT" "c$CASE.m$k" abort '[0-9,]*')
    last=$(awk -v a="$abort" -v l="$last" 'BEGIN { print (a > l ? a : l) }')
  done
  for k in 0 1; do
    map=$(event_within "$w0" "$(sum "$DETECT_S" "$(takeover_s "$TOKEN_S" "$GRACE_S" 1 "$hold")" "$SLACK_S")" \
      "node $k's map without nodes 2 and 3" "c$CASE.m$k" reconfiguration 1,2)
    not_before "$map" "$last" || fail "node $k's map came before the other side's ABORT"
    ! told "c$CASE.m$k" suspend || fail "node $k's member, on the side that carries on, read: $(events_of "c$CASE.m$k")"
  done
  "$HARNESS" heal >/dev/null
  for k in 0 1 2 3; do "$HARNESS" wait-ring "$k" 4 30 >/dev/null || fail "node $k never merged back"; done
  wait_for 20 quorate_is 2 true || fail "node 2 not quorate after the heal"
  wait_for 5 same_state 4 || fail "states differ after the heal: $(groups_of 0) / $(groups_of 2)"
}

case_3() {
  note "3. four nodes and a quorum device split 2 | 2: the device's side carries on after the device's hold and the grace"
  four_split "$HOLD_S" "$DEVICE_S" --qdevice ffsplit --device-timeout "$DEVICE_MS"
}

case_4() {
  note "4. four nodes with auto_tie_breaker split 2 | 2: node 0's side carries on after the grace"
  four_split 0 0 --quorum 'auto_tie_breaker: 1'
}

case_5() {
  note "5. two_node without a quorum device: vorcmd will not start, and says why; --allow-two-node-without-device starts it"
  cluster 2 --quorum 'two_node: 1'
  local rc=0
  timeout 30 "$HARNESS" exec 0 "$VORCMD" --backend corosync --config "$WORK/vorcm0.conf" \
    --rundir "$(rundir 0)" --foreground 2>"$WORK/c5.refused" || rc=$?
  [ "$rc" = 1 ] || fail "vorcmd with two_node exited $rc: $(cat "$WORK/c5.refused")"
  grep -q 'two_node without a quorum device' "$WORK/c5.refused" &&
    grep -q -- '--allow-two-node-without-device' "$WORK/c5.refused" ||
    fail "vorcmd's refusal does not say why: $(cat "$WORK/c5.refused")"
  start_vorcmd 0 --allow-two-node-without-device
  wait_for 20 ctl 0 status >/dev/null 2>&1 || fail "vorcmd with --allow-two-node-without-device: $(tail -5 "$(vorcmd_log 0)")"
  grep -q 'allowed by --allow-two-node-without-device' "$(vorcmd_log 0)" || fail "no warning: $(cat "$(vorcmd_log 0)")"
}

case_6() {
  note "6. a quorum setting that is no number in its range, as cmap keeps it: vorcmd will not start, and names the key, the value and the range"
  cluster 2
  local key type value words rc=0
  # KEY TYPE VALUE WORDS, one a line; the device's keys count with a device's model only (the
  # node list, read-only in cmap, is left to the unit test of the parsing).
  "$HARNESS" exec 0 corosync-cmapctl -s quorum.device.model str net >/dev/null
  while read -r key type value words; do
    "$HARNESS" exec 0 corosync-cmapctl -s -- "$key" "$type" "$value" >/dev/null || fail "cmap does not take $key $type $value"
    rc=0
    timeout 30 "$HARNESS" exec 0 "$VORCMD" --backend corosync --config "$WORK/vorcm0.conf" \
      --rundir "$(rundir 0)" --foreground 2>"$WORK/c6.refused" || rc=$?
    [ "$rc" = 1 ] || fail "vorcmd with $key $value exited $rc: $(cat "$WORK/c6.refused")"
    grep -qF "corosync's $key is $words" "$WORK/c6.refused" ||
      fail "vorcmd's refusal of $key $value does not say why: $(cat "$WORK/c6.refused")"
    "$HARNESS" exec 0 corosync-cmapctl -d "$key" >/dev/null 2>&1 || true
  done <<'CASES'
quorum.device.timeout u32 0 0: it must be a number from 1 to 3600000
quorum.device.timeout i32 -5 -5: it must be a number from 1 to 3600000
quorum.device.timeout str 12abc "12abc": it must be a number from 1 to 3600000
quorum.device.timeout u64 18446744073709551615 18446744073709551615: it must be
quorum.device.master_wins str yes "yes": it must be 0 or 1
quorum.two_node str yes "yes": it must be 0 or 1
CASES
  "$HARNESS" exec 0 corosync-cmapctl -s quorum.device.timeout str 3000 >/dev/null
  start_vorcmd 0
  wait_for 20 test -S "$(rundir 0)/VorbexCMSocketK2" || fail "vorcmd with good settings: $(tail -5 "$(vorcmd_log 0)")"
}

# shellcheck disable=SC2086  # the case numbers
run_cases $CASES
