#!/bin/bash
# A real cluster on this machine: three corosync nodes in network namespaces
# (the test harness), vorcmd --backend corosync on each, a member on each in
# group "demo"; one node is cut off (its member suspended, then aborted at
# the grace time; the others' reconfiguration after the grace), then healed
# (a new member joins there). Everything it made is removed at the end.
# Needs root and corosync. Usage: demo_cluster.sh HARNESS VORCMD VORCMCTL
set -eu

harness=$1
vorcmd=$2
vorcmctl=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vorcm-demo-cluster-XXXXXX")
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in $(cat "$work"/*.pid 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    "$harness" down "$work/c" >/dev/null 2>&1 || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
ctl() { local k=$1; shift; "$harness" exec "$k" "$vorcmctl" --rundir "$work/run$k" "$@"; }
# Waits until FILE has a line matching PATTERN (10 s at most), then prints it.
await() {
    local tries=0
    until grep -q "$2" "$1" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "demo-cluster: nothing like '$2' in $1 after 10 s:" >&2
            cat "$1" >&2
            exit 1
        fi
        sleep 0.1
    done
    grep "$2" "$1" | tail -n 1
}
member() {  # node, name, number: joins "demo" with --watch, events in WORK/NAME.out
    ctl "$1" join demo --member "$3" --watch >"$work/$2.out" 2>&1 &
    pids+=($!)
}

say "three corosync nodes in network namespaces (token 1 s: a cut is seen in about 2.2 s)"
rc=0
"$harness" up 3 "$work/c" >/dev/null || rc=$?
if [ $rc = 77 ]; then
    echo "demo-cluster: needs root and corosync (Debian packages corosync nftables iproute2)" >&2
    exit 1
fi
[ $rc = 0 ] || exit $rc
export VORCM_CLUSTER_DIR=$work/c
for k in 0 1 2; do
    mkdir -p "$work/run$k"
    printf 'ClusterName=vorcmtest\nPublicNodeNames=vorcm-node0 vorcm-node1 vorcm-node2\nHostName=vorcm-node%s\n' \
        "$k" >"$work/vorcm$k.conf"
    "$harness" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$work/vorcmd$k.pid" \
        "$vorcmd" --backend corosync --config "$work/vorcm$k.conf" --rundir "$work/run$k" \
        --foreground 2>>"$work/vorcmd$k.log" &
    pids+=($!)
done
for k in 0 1 2; do
    tries=0
    until ctl "$k" status >/dev/null 2>&1; do
        tries=$((tries + 1))
        if [ $tries -gt 200 ]; then
            echo "demo-cluster: vorcmd on node $k did not come up:" >&2
            cat "$work/vorcmd$k.log" >&2
            exit 1
        fi
        sleep 0.1
    done
done
ctl 0 status

say "a member on each node joins group demo; each hears the map with all three"
for k in 0 1 2; do member "$k" m$k "$k"; done
for k in 0 1 2; do printf 'node %s: ' "$k"; await "$work/m$k.out" 'reconfiguration.*0 1 2$'; done

say "node 2 is cut off from the others"
"$harness" cut 2 >/dev/null
printf 'node 2: '; await "$work/m2.out" suspend
echo "   (node 2 has lost quorum: its member is told to stop at once)"
ctl 2 status || true
printf 'node 0: '; await "$work/m0.out" 'reconfiguration  *0 1$'
echo "   (the survivors' map counts only after the grace time of 2 s)"
printf 'node 2: '; await "$work/m2.out" abort
echo "   (the grace time is over: node 2's member is gone; the two others can go on)"

say "node 2 is healed: it takes the survivors' state; a new member joins there"
"$harness" heal 2 >/dev/null
"$harness" wait-ring 2 3 30 >/dev/null
tries=0
until ctl 2 status >/dev/null 2>&1; do
    tries=$((tries + 1)); [ $tries -lt 100 ] || { echo "demo-cluster: node 2 not quorate" >&2; exit 1; }
    sleep 0.1
done
member 2 n2 2
printf 'node 2: '; await "$work/n2.out" 'reconfiguration.*0 1 2$'
printf 'node 0: '; await "$work/m0.out" 'reconfiguration.*0 1 2$'
ctl 2 group demo

say "done: the nodes, daemons and members are stopped and removed"
