#!/bin/sh
# The main job: a real cluster manager on this machine, with members coming
# and going. Usage: demo.sh VORCMD VORCMCTL
#
# Starts vorcmd on a private run directory with a three-node configuration,
# lets member A and member B join group "demo" with vorcmctl, kills B with
# kill -9, and shows what A hears each time; then stops everything it
# started and removes what it created.
set -eu

vorcmd=$1
vorcmctl=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vorcm-demo-XXXXXX")
run=$work/run
daemon= a= b=

cleanup() {
    for pid in $b $a $daemon; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
ctl() { "$vorcmctl" --rundir "$run" "$@"; }

# Waits until FILE has at least N lines, then prints line N.
line() {
    tries=0
    while [ "$(wc -l < "$1")" -lt "$2" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "demo: no line $2 in $1 after 10 s" >&2
            exit 1
        fi
        sleep 0.1
    done
    sed -n "$2p" "$1"
}

: > "$work/a.out"
: > "$work/b.out"
cat > "$work/vorcm.conf" <<CONF
ClusterName=democluster
PublicNodeNames=alpha beta gamma
HostName=alpha
CONF

say "vorcmd starts on a private run directory, configured for nodes alpha, beta and gamma"
"$vorcmd" --config "$work/vorcm.conf" --rundir "$run" --foreground 2> "$work/vorcmd.log" &
daemon=$!
tries=0
until [ -S "$run/VorbexCMSocketK2" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
        echo "demo: vorcmd did not start:" >&2
        cat "$work/vorcmd.log" >&2
        exit 1
    fi
    sleep 0.1
done
echo "socket $run/VorbexCMSocketK2"

say "the cluster, as this node sees it"
ctl info
say "its nodes"
ctl nodes

# Each member's lines behind its name, under one header: "A   09:15:02.118  demo  1 ...".
from() { line "$work/$1.out" "$2" | sed "s/^/$(printf '%-4s' "$3")/"; }

say "member A joins group \"demo\" with public data and watches the group"
"$vorcmctl" --rundir "$run" join demo --member 1 --public "hello from A" --watch > "$work/a.out" &
a=$!
from a 1 ""
from a 2 A

say "member B joins; both receive the reconfiguration with both members"
"$vorcmctl" --rundir "$run" join demo --member 2 --watch > "$work/b.out" &
b=$!
from b 2 B
from a 3 A

say "a third client reads the public data A joined with"
ctl public-data demo 1
echo

say "B is killed with kill -9; A receives the reconfiguration without it"
kill -9 "$b"
wait "$b" 2>/dev/null || true
b=
from a 4 A

say "A leaves the group, and the daemon stops"
kill -INT "$a"
wait "$a"
a=
group=$(ctl group demo)
if [ "$(printf '%s\n' "$group" | wc -l)" -eq 1 ]; then
    echo "group \"demo\" has no members left"
else
    printf '%s\n' "$group"
fi
kill -TERM "$daemon"
wait "$daemon"
daemon=
[ ! -e "$run/VorbexCMSocketK2" ] && echo "vorcmd stopped and removed its socket"
