#!/bin/bash
# A real cluster on this machine: corosync nodes in network namespaces (the
# test harness), vorcmd --backend corosync on each, a member on each in group
# "demo"; one node is cut off (its member suspended, then aborted at the
# grace time; the others' reconfiguration after the grace), then healed (a
# new member joins there). Everything it made is removed at the end.
# Three nodes by default; --two-node: two nodes and a quorum device
# (corosync-qnetd in a namespace of its own), where the survivor's takeover
# also waits out the time the lost node may keep the device's vote.
# Needs root and corosync (and corosync-qnetd, corosync-qdevice for
# --two-node). Usage: demo_cluster.sh HARNESS VORCMD VORCMCTL [--two-node]
set -eu

harness=$1
vorcmd=$2
vorcmctl=$3
case ${4:-} in
    '') two_node=0 ;;
    --two-node) two_node=1 ;;
    *) echo "usage: demo_cluster.sh HARNESS VORCMD VORCMCTL [--two-node]" >&2; exit 2 ;;
esac
grace_ms=2000        # vorcmd's default --grace-ms
device_ms=3000       # quorum.device.timeout of the two-node cluster (the device's default is 10000)
if [ $two_node = 1 ]; then
    n=2
    up_options=(--qdevice ffsplit --device-timeout "$device_ms")
    await_s=30       # the survivor's takeover comes after the device's hold too
else
    n=3
    up_options=()
    await_s=10
fi
cut=$((n - 1))       # the node that is cut off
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
# lines that matches PATTERN, waiting for it await_s seconds at most.
await() {
    local tries=0 line
    until line=$(tail -n +"$(($2 + 1))" "$1" 2>/dev/null | grep -m 1 "$3"); do
        tries=$((tries + 1))
        if [ $tries -gt $((await_s * 10)) ]; then
            echo "demo-cluster: nothing like '$3' in $1 after $await_s s:" >&2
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

if [ $two_node = 1 ]; then
    missing=()
    for tool in corosync-qnetd corosync-qdevice; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "demo-cluster: two nodes with a quorum device need corosync-qnetd and corosync-qdevice;" \
            "missing: ${missing[*]} (Debian packages of the same names)" >&2
        exit 1
    fi
    say "two corosync nodes in network namespaces and a quorum device, corosync-qnetd in a namespace of its own (ffsplit, device timeout $((device_ms / 1000)) s; token 1 s: a cut is seen in about 2.2 s)"
else
    say "three corosync nodes in network namespaces (token 1 s: a cut is seen in about 2.2 s)"
fi
rc=0
"$harness" up $n "$work/c" "${up_options[@]}" >/dev/null || rc=$?
if [ $rc = 77 ]; then
    echo "demo-cluster: needs root and corosync (Debian packages corosync nftables iproute2)" >&2
    exit 1
fi
[ $rc = 0 ] || exit $rc
export VORCM_CLUSTER_DIR=$work/c
names=
for ((k = 0; k < n; k++)); do names+="${names:+ }vorcm-node$k"; done
for ((k = 0; k < n; k++)); do
    mkdir -p "$work/run$k"
    printf 'ClusterName=vorcmtest\nPublicNodeNames=%s\nHostName=vorcm-node%s\n' "$names" "$k" >"$work/vorcm$k.conf"
    "$harness" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$work/vorcmd$k.pid" \
        "$vorcmd" --backend corosync --config "$work/vorcm$k.conf" --rundir "$work/run$k" \
        --grace-ms $grace_ms --foreground 2>>"$work/vorcmd$k.log" &
    pids+=($!)
done
for ((k = 0; k < n; k++)); do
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

# The member maps as the events print them: of all nodes, and of those left.
all=$(seq -s , 0 $((n - 1)))
left=$(seq -s , 0 $((cut - 1)))
if [ $two_node = 1 ]; then
    say "a member on each node joins group demo; each hears the map with both"
else
    say "a member on each node joins group demo; each hears the map with all three"
fi
EVENTS_HEADER="FROM THE JOINS"
t0=$(now)
for ((k = 0; k < n; k++)); do member "$k" m$k "$k"; done
rows=()
for ((k = 0; k < n; k++)); do rows+=("$k $(await "$work/m$k.out" 0 "\"members\":\\[$all\\]")"); done
events "$t0" "${rows[@]}"

if [ $two_node = 1 ]; then
    say "node 1 is cut off from node 0 and from the device"
else
    say "node 2 is cut off from the others"
fi
EVENTS_HEADER="FROM THE CUT"
seen0=$(lines "$work/m0.out") seenc=$(lines "$work/m$cut.out")
t0=$(now)
"$harness" cut $cut >/dev/null
events "$t0" "$cut $(await "$work/m$cut.out" "$seenc" '"event":"suspend"')" \
    "0 $(await "$work/m0.out" "$seen0" "\"members\":\\[$left\\]")" \
    "$cut $(await "$work/m$cut.out" "$seenc" '"event":"abort"')"
if [ $two_node = 1 ]; then
    token_ms=$(awk '$1 == "token:" { print $2 }' "$work/c/node0/corosync.conf")
    # Detection is token + consensus, consensus 1.2 token by default.
    awk -v t="$token_ms" -v d="$device_ms" -v g="$grace_ms" 'BEGIN {
        detect = 2.2 * t / 1000
        print "   node 1 saw the cut after token + consensus; it kept the device'\''s vote until its"
        print "   corosync-qdevice gave up on corosync-qnetd, then lost quorum: its member is told to"
        printf "   stop at once (suspend), and at the grace time (%g s) it is gone (abort).\n", g / 1000
        print "   Node 0 kept quorum with the device'\''s vote, but node 1 may hold that vote up to two"
        print "   device timeouts after its ring changed: node 0'\''s map without node 1 is valid only"
        print "   after that hold and the grace:"
        printf "   detection %.1f s + hold 2 x %g s + grace %g s = about %.1f s from the cut\n",
            detect, d / 1000, g / 1000, detect + 2 * d / 1000 + g / 1000
        printf "   (with the device'\''s default timeout of 10 s: about %.1f s).\n", detect + 20 + g / 1000
    }'
    echo "node 0's status (exit status 0: quorate, with the device's vote):"
    ctl 0 status
else
    echo "   node 2 lost quorum when the cut was seen (token + consensus): its member is told to"
    echo "   stop at once (suspend); at the grace time (2 s) it is gone (abort), and only then does"
    echo "   the survivors' map count on node 0."
fi
echo "node $cut's status (exit status 2: no quorum):"
ctl $cut status || true

if [ $two_node = 1 ]; then
    say "node 1 is healed: it takes node 0's state; a new member joins there"
else
    say "node 2 is healed: it takes the survivors' state; a new member joins there"
fi
EVENTS_HEADER="FROM THE HEAL"
seen0=$(lines "$work/m0.out")
t0=$(now)
"$harness" heal $cut >/dev/null
"$harness" wait-ring $cut $n 30 >/dev/null
tries=0
until ctl $cut status >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt $((await_s * 10)) ] || { echo "demo-cluster: node $cut not quorate" >&2; exit 1; }
    sleep 0.1
done
member $cut n$cut $cut
events "$t0" "$cut $(await "$work/n$cut.out" 0 "\"members\":\\[$all\\]")" \
    "0 $(await "$work/m0.out" "$seen0" "\"members\":\\[$all\\]")"
ctl $cut group demo

say "done: the nodes, daemons and members are stopped and removed"
