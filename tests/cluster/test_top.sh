#!/bin/bash
# vorcmctl top in a real terminal: tmux runs it on node 0 of three, and the
# test reads the screen as an operator would, before and after node 2's link
# is cut: the nodes with their states and why one is down, the groups with
# their members by node, and the last events.
#   test_top.sh HARNESS VORCMD VORCMCTL
# Exits 77 (skip) without root, corosync or tmux; VORCM_REQUIRE_CLUSTER=1
# makes that a failure.
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
NODES="vorcm-node0 vorcm-node1 vorcm-node2"
# Detection (token + consensus, 2.2 s), the grace (2 s) and a loaded machine's second.
CUT_BOUND_S=6

. "$(dirname "$0")/lib.sh"
need_tools tmux
C=$WORK/c
cluster_up 3 "$C"
export VORCM_CLUSTER_DIR=$C

for k in 0 1 2; do
  mkdir -p "$(rundir "$k")"
  printf 'ClusterName=toptest\nPublicNodeNames=%s\nHostName=vorcm-node%s\n' "$NODES" "$k" >"$WORK/vorcm$k.conf"
  "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/vorcmd$k.pid" \
    "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$(rundir "$k")" \
    --foreground 2>>"$WORK/vorcmd$k.log" &
  BGPIDS+=($!)
done
for k in 0 1 2; do
  wait_for 20 ctl "$k" status >/dev/null 2>&1 || fail "node $k: vorcmd does not come up: $(tail -5 "$WORK/vorcmd$k.log")"
done
member 0 m0 shown --member 0
member 1 m1 shown --member 4
wait_for 10 map_is m0 0,4 || fail "the members do not see each other: $(cat "$WORK/m0.out")"

note "top on node 0 in a terminal of 160 columns and 50 rows"
TMUX_SOCKET=$WORK/tmux.sock
term() { tmux -S "$TMUX_SOCKET" "$@"; }
term -f /dev/null new-session -d -s top -x 160 -y 50 \
  "$HARNESS exec 0 $VORCMCTL --rundir $(rundir 0) top; sleep 600"
term display-message -p '#{pid}' >"$WORK/tmux.pid"
screen() { term capture-pane -p -t top; }
shows() { screen | grep -Eq "$1"; }
wait_for 10 shows "^backend corosync, cluster toptest, this node 0 \(vorcm-node0, nodeid 1\): up; quorate, votes 3 of 3" ||
  fail "the screen: $(screen)"
for line in "^2 +3 +vorcm-node2 +up +-$" "^shown +node 0: 0; node 1: 4$" "^LAST EVENTS$" \
  "join +group shown member 4 \(node 1, pid [0-9]+\) joined as member$"; do
  shows "$line" || fail "no line '$line' on the screen: $(screen)"
done

note "node 2 cut off: the screen shows it down, and why, and the event"
"$HARNESS" cut 2
wait_for "$CUT_BOUND_S" shows "^2 +3 +vorcm-node2 +down +corosync lost the node$" || fail "the screen after the cut: $(screen)"
wait_for 2 shows "node +node 2 \(vorcm-node2, nodeid 3\) down: corosync lost the node$" || fail "no event of the cut: $(screen)"
wait_for 2 shows "^backend corosync, cluster toptest, this node 0 \(vorcm-node0, nodeid 1\): up; quorate, votes 2 of 3" ||
  fail "the quorum after the cut: $(screen)"
"$HARNESS" heal 2
wait_for 20 shows "^2 +3 +vorcm-node2 +up +-$" || fail "the screen after the heal: $(screen)"

echo "PASS"
