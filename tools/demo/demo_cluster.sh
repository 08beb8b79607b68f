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
member() {  # node, name, number: joins "demo" with --watch, its events (JSON) in WORK/NAME.out
    ctl "$1" --json join demo --member "$3" --watch >"$work/$2.out" 2>&1 &
    pids+=($!)
}
lines() { wc -l <"$1"; }
# await FILE SKIP PATTERN: the first event line of FILE after its first SKIP
# lines that matches PATTERN, waiting for it 10 s at most.
await() {
    local tries=0 line
    until line=$(tail -n +"$(($2 + 1))" "$1" 2>/dev/null | grep -m 1 "$3"); do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "demo-cluster: nothing like '$3' in $1 after 10 s:" >&2
            cat "$1" >&2
            exit 1
        fi
        sleep 0.1
    done
    printf '%s\n' "$line"
}
field() { sed -n "s/.*\"$1\":\(\"[^\"]*\"\|\[[^]]*\]\).*/\1/p" | tr -d '"[]' | tr , ' '; }
# The members' events as a table, in the order they happened: each row is
# "NODE LINE", LINE one of a member's events; T0 is when the step began.
EVENTS_HEADER=
events() {
    local t0=$1 node line t
    shift
    printf '%-6s  %-14s  %-15s  %s\n' NODE "$EVENTS_HEADER" EVENT MEMBERS
    for row in "$@"; do
        node=${row%% *}
        line=${row#* }
        t=$(date -d "$(field time <<<"$line")" +%s.%N)
        members=$(field members <<<"$line")
        awk -v t0="$t0" -v t="$t" -v node="$node" -v ev="$(field event <<<"$line")" -v m="${members:--}" \
            'BEGIN { printf "%s %-6s  %-14s  %-15s  %s\n", t, node, sprintf("+%.2f s", t - t0), ev, m }'
    done | sort -n | cut -d ' ' -f 2-
}
now() { date +%s.%N; }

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
EVENTS_HEADER="FROM THE JOINS"
t0=$(now)
for k in 0 1 2; do member "$k" m$k "$k"; done
rows=()
for k in 0 1 2; do rows+=("$k $(await "$work/m$k.out" 0 '"members":\[0,1,2\]')"); done
events "$t0" "${rows[@]}"

say "node 2 is cut off from the others"
EVENTS_HEADER="FROM THE CUT"
seen0=$(lines "$work/m0.out") seen2=$(lines "$work/m2.out")
t0=$(now)
"$harness" cut 2 >/dev/null
events "$t0" "2 $(await "$work/m2.out" "$seen2" '"event":"suspend"')" \
    "0 $(await "$work/m0.out" "$seen0" '"members":\[0,1\]')" \
    "2 $(await "$work/m2.out" "$seen2" '"event":"abort"')"
echo "   node 2 lost quorum when the cut was seen (token + consensus): its member is told to"
echo "   stop at once (suspend); at the grace time (2 s) it is gone (abort), and only then does"
echo "   the survivors' map count on node 0."
echo "node 2's status (exit status 2: no quorum):"
ctl 2 status || true

say "node 2 is healed: it takes the survivors' state; a new member joins there"
EVENTS_HEADER="FROM THE HEAL"
seen0=$(lines "$work/m0.out")
t0=$(now)
"$harness" heal 2 >/dev/null
"$harness" wait-ring 2 3 30 >/dev/null
tries=0
until ctl 2 status >/dev/null 2>&1; do
    tries=$((tries + 1)); [ $tries -lt 100 ] || { echo "demo-cluster: node 2 not quorate" >&2; exit 1; }
    sleep 0.1
done
member 2 n2 2
events "$t0" "2 $(await "$work/n2.out" 0 '"members":\[0,1,2\]')" \
    "0 $(await "$work/m0.out" "$seen0" '"members":\[0,1,2\]')"
ctl 2 group demo

say "done: the nodes, daemons and members are stopped and removed"
