#!/bin/bash
# vorcmd --backend corosync on three nodes of the harness: nodes, groups
# across nodes, events, deaths of members, daemons and nodes, a daemon's
# return with the current state, a daemon of another message version, and one
# state on every node after a random sequence of operations.
#   test_vorcmd_cluster.sh HARNESS VORCMD VORCMCTL MEMBER_DATA VERSION_PEER
# Exits 77 (skip) without root or corosync; VORCM_REQUIRE_CLUSTER=1 makes
# that a failure.
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
MEMBER_DATA=$4
VERSION_PEER=$5
# The token + consensus, what a state transfer waits for a daemon that does
# not send its state (vorcmd's default --state-timeout-ms), + 1 s.
STATE_BOUND_S=3.2
NODES="vorcm-node0 vorcm-node1 vorcm-node2"

. "$(dirname "$0")/lib.sh"
# The harness's token (1 s) + corosync's default consensus (1.2 token) + 1 s,
# + the takeover (the grace, 2 s by default, the safety margin and then
# some): the survivors' map is valid only then, once the cut node's members
# are gone.
LEAVE_BOUND_S=$(sum 3.2 "$(takeover_s 1 2)")
C=$WORK/c
VJOB=()
cluster_up 3 "$C"
export VORCM_CLUSTER_DIR=$C

# Node K's daemon, its pid in WORK/vorcmdK.pid (written by the shell it replaces).
start_vorcmd() {
  local k=$1
  mkdir -p "$(rundir "$k")"
  printf 'ClusterName=vorcmtest\nPublicNodeNames=%s\nHostName=vorcm-node%s\n' "$NODES" "$k" \
    >"$WORK/vorcm$k.conf"
  "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/vorcmd$k.pid" \
    "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$(rundir "$k")" \
    --foreground --verbose 2>>"$WORK/vorcmd$k.log" &
  BGPIDS+=($!)
  VJOB[$k]=$!
  wait_for 20 ctl "$k" status >/dev/null 2>&1 || fail "node $k: vorcmd does not come up: $(tail -5 "$WORK/vorcmd$k.log")"
}
vorcmd_pid() { cat "$WORK/vorcmd$1.pid"; }
# within_bound T0 [SECS]: the time since T0 (from `now`) is at most SECS
# (default LEAVE_BOUND_S); says how long it was.
within_bound() {
  awk -v t0="$1" -v t1="$(now)" -v b="${2:-$LEAVE_BOUND_S}" \
    'BEGIN { d = t1 - t0; printf "after %.2f s (bound %s s)\n", d, b; exit !(d <= b) }'
}
status_is() { local rc=0; ctl "$1" status >/dev/null 2>&1 || rc=$?; [ "$rc" = "$2" ]; }

note "a configuration that disagrees with corosync's node list is refused with the reason"
while IFS='|' read -r what conf reason; do
  printf '%b' "$conf" >"$WORK/bad.conf"
  mkdir -p "$WORK/bad"
  rc=0
  "$HARNESS" exec 0 "$VORCMD" --backend corosync --config "$WORK/bad.conf" --rundir "$WORK/bad" \
    --foreground >"$WORK/bad.log" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "$what: status $rc: $(cat "$WORK/bad.log")"
  grep -qF "$reason" "$WORK/bad.log" || fail "$what: no '$reason' in: $(cat "$WORK/bad.log")"
  [ ! -e "$WORK/bad/VorbexCMSocketK2" ] || fail "$what: it listened"
done <<'CASES'
a node corosync does not know|ClusterName=x\nPublicNodeNames=vorcm-node0 vorcm-node1 stranger\nHostName=vorcm-node0\n|PublicNodeNames lists stranger, which corosync's node list does not name
a node missing from the list|ClusterName=x\nPublicNodeNames=vorcm-node0 vorcm-node1\nHostName=vorcm-node0\n|corosync's node list names vorcm-node2 (node id 3), which PublicNodeNames does not list
this host another node|ClusterName=x\nPublicNodeNames=vorcm-node0 vorcm-node1 vorcm-node2\nHostName=vorcm-node1\n|this host is node 1 (vorcm-node1) by HostName, but corosync runs here as node id 1, which is vorcm-node0
CASES

for k in 0 1 2; do start_vorcmd "$k"; done

note "--check-config on a node where corosync runs: its keys through cmap, this host as its local node"
"$HARNESS" exec 0 "$VORCMD" --check-config --backend corosync --config "$WORK/vorcm0.conf" --rundir "$(rundir 0)" \
  >"$WORK/check.log" 2>&1 || fail "the check of node 0's configuration: $(cat "$WORK/check.log")"
grep -q "read through cmap" "$WORK/check.log" || fail "the check did not read cmap: $(cat "$WORK/check.log")"
rc=0
"$HARNESS" exec 0 "$VORCMD" --check-config --backend corosync --config "$WORK/vorcm1.conf" --rundir "$(rundir 0)" \
  >"$WORK/check.log" 2>&1 || rc=$?
[ "$rc" = 1 ] && grep -q "this host is node 1 (vorcm-node1) by HostName, but corosync runs here as node id 1" "$WORK/check.log" ||
  fail "node 1's configuration checked on node 0: status $rc: $(cat "$WORK/check.log")"

note "each node lists all three up; status says so, exit 0"
for k in 0 1 2; do
  nodes_are "$k" "0:vorcm-node0 1:vorcm-node1 2:vorcm-node2" || fail "node $k lists: $(nodes_of "$k")"
  ctl "$k" status >/dev/null || fail "node $k: status exits non-zero"
done

note "a second vorcmd on a node is refused, and the first serves on"
mkdir -p "$WORK/second"
rc=0
"$HARNESS" exec 0 "$VORCMD" --backend corosync --config "$WORK/vorcm0.conf" --rundir "$WORK/second" \
  --foreground >"$WORK/second.log" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "a second vorcmd on node 0 ended with $rc: $(cat "$WORK/second.log")"
grep -q "serves this node already" "$WORK/second.log" || fail "no reason: $(cat "$WORK/second.log")"
[ ! -e "$WORK/second/VorbexCMSocketK2" ] || fail "the second vorcmd listened"
nodes_are 0 "0:vorcm-node0 1:vorcm-node1 2:vorcm-node2" || fail "node 0 after the second: $(nodes_of 0)"

note "members on nodes 0 and 1 in one group see the map with both"
member 0 a1 g --member 1 --public from-node0 --private secret
wait_for 5 map_is a1 1 || fail "node 0's member: $(cat "$WORK/a1.out")"
member 1 b2 g --member 2
wait_for 5 map_is a1 1,2 || fail "node 0's member does not see node 1's: $(cat "$WORK/a1.out")"
wait_for 5 map_is b2 1,2 || fail "node 1's member does not see node 0's: $(cat "$WORK/b2.out")"

note "node 2 reads node 0's member's public and private data and the group"
[ "$(ctl 2 public-data g 1)" = from-node0 ] || fail "public data from node 2: '$(ctl 2 public-data g 1)'"
data=$("$HARNESS" exec 2 "$MEMBER_DATA" "$(rundir 2)" g 7 1 2>"$WORK/member_data.err") ||
  fail "member data from node 2: $data $(cat "$WORK/member_data.err")"
[ "$data" = "$(printf 'private secret\npublic from-node0')" ] || fail "member data from node 2: $data"
wait_for 5 map_is a1 1,2 || fail "node 2's reader did not leave: $(cat "$WORK/a1.out")"
ctl 2 --json group g | grep -q '"members":\[{"member":1,"public_data_size":10},{"member":2,' ||
  fail "group from node 2: $(ctl 2 --json group g)"

note "a join for a number held on another node is refused as in use"
out=$(ctl 2 --json join g --member 1 --count 1 || true)
case $out in *"already in use"*) ;; *) fail "join of a number held on node 0: $out" ;; esac

note "the same number joined at once from three nodes: exactly one success"
for k in 0 1 2; do member "$k" race$k race --member 5; done
race_settled() {
  local k ok=0 refused=0
  for k in 0 1 2; do
    told "race$k" reconfiguration && ok=$((ok + 1))
    refused_in_use "race$k" && refused=$((refused + 1))
  done
  [ "$ok" = 1 ] && [ "$refused" = 2 ]
}
wait_for 10 race_settled || fail "race: $(cat "$WORK"/race?.out)"

note "a member killed with kill -9 on node 1: node 0's member gets the map without it"
pid=$(member_pid 1 g 2)
[ -n "$pid" ] || fail "no pid of node 1's member in the dump"
kill -9 "$pid"
wait_for 5 map_is a1 1 || fail "node 0's member after the kill: $(cat "$WORK/a1.out")"

note "node 2's vorcmd stopped: down everywhere, its members gone; restarted: up with the groups"
member 2 c3 g --member 3
wait_for 5 map_is a1 1,3 || fail "node 2's member not seen on node 0"
kill "$(vorcmd_pid 2)"
wait_for 5 map_is a1 1 || fail "node 2's member stays after its daemon stopped: $(cat "$WORK/a1.out")"
for k in 0 1; do
  wait_for 5 nodes_are "$k" "0:vorcm-node0 1:vorcm-node1" || fail "node $k lists $(nodes_of "$k")"
  down_in_status "$k" 2 daemon_stopped || fail "node $k's status: $(ctl "$k" --json status)"
  ctl "$k" status | grep -q "^2 .* down *its daemon is not running$" || fail "node $k's status: $(ctl "$k" status)"
done
start_vorcmd 2
for k in 0 1 2; do
  wait_for 5 nodes_are "$k" "0:vorcm-node0 1:vorcm-node1 2:vorcm-node2" || fail "node $k lists $(nodes_of "$k")"
done
same_state 3 || fail "the restarted node's state differs: $(groups_of 2) / $(groups_of 0)"
ctl 2 --json group g | grep -q '"members":\[{"member":1,' || fail "node 2 after restart: $(ctl 2 --json group g)"

note "a node down below the highest up has an empty slot"
kill "$(vorcmd_pid 1)"
wait_for 5 nodes_are 0 "0:vorcm-node0 1: 2:vorcm-node2" || fail "node 0 lists $(nodes_of 0)"
start_vorcmd 1

note "a daemon of another message version on node 2: the serving daemons say so, and decide nothing while it is there"
kill "$(vorcmd_pid 2)"
wait "${VJOB[2]}" || true
for k in 0 1; do
  wait_for 5 nodes_are "$k" "0:vorcm-node0 1:vorcm-node1" || fail "node $k lists $(nodes_of "$k")"
done
"$HARNESS" exec 2 "$VERSION_PEER" -g vorcmd-vorcmtest -n 2 >"$WORK/peer.out" 2>&1 &
peer=$!
BGPIDS+=("$peer")
t0=$(now)
wait_for 5 grep -q '^joined ' "$WORK/peer.out" || fail "the peer did not join: $(cat "$WORK/peer.out")"
read -r ppid pversion < <(sed -n 's/^joined nodeid=[0-9]* pid=\([0-9]*\) version=\([0-9]*\)$/\1 \2/p' "$WORK/peer.out")
echo "$ppid" >"$WORK/peer.pid"
heard="node 2 (vorcm-node2, pid $ppid) runs a vorcmd that speaks version $pversion of the daemons' messages, this one speaks"
for k in 0 1; do
  wait_for 5 grep -qF "$heard" "$WORK/vorcmd$k.log" || fail "node $k does not say so: $(tail -5 "$WORK/vorcmd$k.log")"
  grep -F "$heard" "$WORK/vorcmd$k.log" | grep -q "this node's view decides nothing" ||
    fail "node $k does not say what it means: $(grep -F "$heard" "$WORK/vorcmd$k.log")"
done
wait_for 10 status_is 0 2 || fail "node 0's status while the peer is there: $(ctl 0 status 2>&1)"
within_bound "$t0" "$STATE_BOUND_S" || fail "node 0's view went on deciding too long"
[ "$(join_outcome 1 mixed 1)" = no-quorum ] || fail "a join on node 1 beside the peer: $(join_outcome 1 mixed 1)"
wait_for 5 told a1 suspend || fail "node 0's member was not suspended: $(cat "$WORK/a1.out")"

note "a daemon that starts beside it stops, with status 1, at once, and says what to do"
kill "$(vorcmd_pid 1)"
wait "${VJOB[1]}" || true
t0=$(now)
rc=0
timeout 10 "$HARNESS" exec 1 "$VORCMD" --backend corosync --config "$WORK/vorcm1.conf" --rundir "$(rundir 1)" \
  --foreground >"$WORK/refused.log" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "the daemon started beside the peer ended with $rc: $(tail -5 "$WORK/refused.log")"
within_bound "$t0" "$STATE_BOUND_S" || fail "it took the state timeout or longer to stop"
grep -F "$heard" "$WORK/refused.log" |
  grep -q ": the two cannot hear each other, so this daemon stops. Run one version on every node" ||
  fail "no clear reason: $(cat "$WORK/refused.log")"
[ ! -e "$(rundir 1)/VorbexCMSocketK2" ] || fail "the refused daemon listened"
status_is 0 2 || fail "node 0's status after the refused start: $(ctl 0 status 2>&1)"

note "the peer gone, node 0 grants joins again and its member resumes"
kill "$ppid"
wait "$peer" || fail "the peer did not leave cleanly: $(cat "$WORK/peer.out")"
t0=$(now)
granted_on() { [ "$(join_outcome "$1" mixed 1)" = granted ]; }
wait_for 10 granted_on 0 || fail "no join on node 0 once the peer left: $(join_outcome 0 mixed 1)"
within_bound "$t0" "$STATE_BOUND_S" || fail "node 0 took too long to go on"
told a1 resume || fail "node 0's member did not resume: $(cat "$WORK/a1.out")"
start_vorcmd 1
start_vorcmd 2

note "a bounded random sequence of joins, exits, registrations and kills: one state, invariants hold"
RANDOM=12
for i in $(seq 1 40); do
  k=$((RANDOM % 3)); m=$((RANDOM % 8)); grp=r$((RANDOM % 2))
  case $((RANDOM % 4)) in
    0 | 1) member "$k" rnd$i "$grp" --member "$m" ;;
    2) ctl "$k" register "$grp" --member "$m" >/dev/null 2>&1 & BGPIDS+=($!) ;;
    3) p=$(member_pid "$k" "$grp" "$m"); [ -z "$p" ] || kill -9 "$p" 2>/dev/null || true ;;
  esac
done
sleep 1
wait_for 10 same_state 3 || fail "states differ: $(groups_of 0) / $(groups_of 1) / $(groups_of 2)"
for k in 0 1 2; do invariants_hold "$k" || fail "node $k: $(ctl "$k" --json status --groups)"; done

node2_gone_everywhere() {
  nodes_are 0 "0:vorcm-node0 1:vorcm-node1" && nodes_are 1 "0:vorcm-node0 1:vorcm-node1" && map_is a1 1
}

note "node 2's link cut: down, with its members, within token + consensus + the takeover + 1 s"
wait_for 5 map_is a1 1 || true
member 2 d3 g --member 3
wait_for 5 map_is a1 1,3 || fail "node 2's member not seen"
t0=$(now)
"$HARNESS" cut 2
wait_for 10 node2_gone_everywhere || fail "node 2 stays after the cut: $(nodes_of 0)"
within_bound "$t0" || fail "the cut was seen too late"
down_in_status 0 2 node_gone || fail "node 0's status: $(ctl 0 --json status)"
"$HARNESS" heal 2

note "node 2's corosync killed: its vorcmd ends with non-zero status; down elsewhere in time"
kill "$(vorcmd_pid 2)"
wait_for 10 nodes_are 0 "0:vorcm-node0 1:vorcm-node1" || true
for k in 0 1; do "$HARNESS" wait-ring "$k" 3 20 >/dev/null || fail "node 2 never came back after heal"; done
start_vorcmd 2
member 2 e3 g --member 3
wait_for 5 map_is a1 1,3 || fail "node 2's member not seen after heal"
corosync2=$("$HARNESS" exec 2 cat /run/corosync.pid)
t0=$(now)
kill -9 "$corosync2"
wait_for 10 node2_gone_everywhere || fail "node 2 stays after its corosync died: $(nodes_of 0)"
within_bound "$t0" || fail "the death of node 2's corosync was seen too late"
status=0
wait "${VJOB[2]}" || status=$?
[ "$status" != 0 ] || fail "node 2's vorcmd ended with status 0 when its corosync died"
grep -q "lost the connection to corosync\|lost the daemons' group" "$WORK/vorcmd2.log" ||
  fail "no clear log line: $(tail -3 "$WORK/vorcmd2.log")"

note "passed"
