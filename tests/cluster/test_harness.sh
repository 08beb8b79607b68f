#!/bin/bash
# Self-test of the cluster harness: a 3-node cluster forms, a cut node is seen
# to leave and loses quorum, a healed one comes back, a killed corosync
# started again rejoins, CI's check for a system corosync passes over the
# nodes', a delayed node's round trip is the delay both ways and cut, heal
# and split still act on it, `down` leaves nothing behind (a delayed node's
# relays too), also after a run that was killed half-way, and kills no
# process that a recorded pid has come round to; an operator's corosync.conf
# that cannot be mapped is refused; with PID namespaces a node sees its own
# processes alone and a reset kills them all at once.
#   test_harness.sh HARNESS PROBE
# Exits 77 (skip) without root or corosync; VORCM_REQUIRE_CLUSTER=1 makes
# that a failure.
set -eu

HARNESS=$1
PROBE=$2
# The harness's token (1 s) + corosync's default consensus (1.2 token) + 1 s.
LEAVE_BOUND_S=3.2
GROUP=vorcm-selftest
# A delay each way and its jitter for the delayed node, and the most a loaded
# machine may add to a round trip through the relays.
DELAY_MS=100 JITTER_MS=20 ROOM_MS=60

. "$(dirname "$0")/lib.sh"
need_tools ping vde_switch wirefilter

log() { echo "$WORK/probe$1.log"; }
# The last line of node K's probe with EVENT.
last() { awk -v e="$2" '$2 == e { l = $0 } END { print l }' "$(log "$1")"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
group_size_is() { [ "$(last "$1" confchg | field count)" = "$2" ]; }
quorate_is() { [ "$(last "$1" quorum | field quorate)" = "$2" ]; }
probe_pid() { awk '$2 == "local" { print }' "$(log "$1")" | field pid; }
# Process PID has ended: reaped, or a zombie (one read: it may be reaped between two).
gone() { case $(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) in '' | Z) return 0 ;; esac; return 1; }

# Every namespace, process and mount of the run in DIR, one a line, for
# comparing before and after `down`.
leftovers() {
  local run=$1 dir=$2 pid
  ip netns list | awk -v p="$run-" 'index($1, p) == 1 { print "namespace", $1 }'
  for pid in $3; do
    [ -e "/proc/$pid" ] && [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" != Z ] &&
      echo "process $pid"
  done
  grep -l -F "$dir" /proc/[0-9]*/mountinfo 2>/dev/null | sed 's/^/mount in /'
  [ ! -e "$dir" ] || echo "folder $dir"
}

nothing_left() { [ -z "$(leftovers "$@")" ]; }

# Records the run's name and its processes, then takes it down and checks
# that nothing of it is left.
down_leaves_nothing() {
  local dir=$1 run ns pids rest
  run=$(sed -n 's/^RUN=//p' "$dir/harness.state")
  pids=$(sed -n 's/^PIDS+=(\(.*\))$/\1/p' "$dir/harness.state" | tr '\n' ' ')
  # shellcheck disable=SC2013  # namespace names have no blanks
  for ns in $(sed -n 's/^NS+=(\(.*\))$/\1/p' "$dir/harness.state"); do
    pids+=" $(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')"
  done
  [ -n "$(leftovers "$run" "$dir" "$pids")" ] || fail "found nothing of the run in $dir before down"
  "$HARNESS" down "$dir"
  wait_for 5 nothing_left "$run" "$dir" "$pids" || {
    rest=$(leftovers "$run" "$dir" "$pids")
    fail "down left: $rest"
  }
}

[ -x "$PROBE" ] || fail "no probe at $PROBE"

note "3 nodes form one group, all quorate, each knows the 3 names"
"$(dirname "$0")/../../.ci/system-corosync" >"$WORK/corosyncs.before"
cluster_up 3 "$WORK/c3"
export VORCM_CLUSTER_DIR=$WORK/c3
for k in 0 1 2; do
  "$HARNESS" exec "$k" "$PROBE" -g "$GROUP" >"$(log "$k")" 2>&1 &
  BGPIDS+=($!)
done
for k in 0 1 2; do
  wait_for 10 group_size_is "$k" 3 || fail "node $k: no 3-member group: $(last "$k" confchg)"
  wait_for 5 quorate_is "$k" 1 || fail "node $k: not quorate: $(last "$k" quorum)"
  names=$(awk '$2 == "node"' "$(log "$k")" | field name | sort | tr '\n' ' ')
  [ "$names" = "vorcm-node0 vorcm-node1 vorcm-node2 " ] || fail "node $k: names from cmap: '$names'"
done

note "a cut node leaves the others' group within token + consensus + 1 s and loses quorum"
cut_pid=$(probe_pid 2)
t_cut=$("$HARNESS" exec 0 "$PROBE" -T | awk '{ print $1 }')
"$HARNESS" cut 2
for k in 0 1; do
  wait_for 10 group_size_is "$k" 2 || fail "node $k: node 2 never left: $(last "$k" confchg)"
  line=$(last "$k" confchg)
  case $line in *" left=3:$cut_pid:nodedown"*) ;; *) fail "node $k: wrong leave: $line" ;; esac
  awk -v t0="$t_cut" -v line="$line" -v limit="$LEAVE_BOUND_S" \
    'BEGIN { split(line, f, " "); d = f[1] - t0; printf "node leaves after %.2f s (bound %s s)\n", d, limit; exit !(d <= limit) }' ||
    fail "node $k: the leave came too late: $line"
  wait_for 5 quorate_is "$k" 1 || fail "node $k: lost quorum with 2 of 3"
done
wait_for 10 quorate_is 2 0 || fail "the cut node stays quorate: $(last 2 quorum)"
group_size_is 2 1 || fail "the cut node still sees others: $(last 2 confchg)"

note "healed, the 3-member group and quorum come back"
"$HARNESS" heal 2
for k in 0 1 2; do
  wait_for 15 group_size_is "$k" 3 || fail "node $k: no 3-member group after heal: $(last "$k" confchg)"
  wait_for 5 quorate_is "$k" 1 || fail "node $k: not quorate after heal: $(last "$k" quorum)"
done

note "CI's check for a system corosync sees one in this namespace, not the nodes'"
CHECK=$(dirname "$0")/../../.ci/system-corosync
if "$CHECK" | grep -qvxF -f "$WORK/corosyncs.before"; then
  fail "the nodes' corosyncs pass for a system one: $("$CHECK" | paste -sd ' ' -)"
fi
cp "$(command -v sleep)" "$WORK/corosync"
"$WORK/corosync" 30 &
fake=$!
BGPIDS+=("$fake")
"$CHECK" | grep -qx "$fake" || fail "a corosync in this namespace is not seen"
kill "$fake"

note "a killed corosync started again rejoins; kill refuses a corosync that is gone, start one that runs"
pid2=$("$HARNESS" exec 2 cat /run/corosync.pid)
"$HARNESS" kill 2
gone "$pid2" || fail "kill returned while node 2's corosync runs"
! "$HARNESS" kill 2 2>/dev/null || fail "kill found a corosync on node 2 after it was killed"
wait_for 10 group_size_is 0 2 || fail "node 0: the killed node stays: $(last 0 confchg)"
"$HARNESS" start 2 || fail "node 2's corosync does not start again"
"$HARNESS" wait-ring 0 3 20 || fail "node 2 does not rejoin after its start"
! "$HARNESS" start 2 2>/dev/null || fail "start ran a second corosync on node 2"

# pings K ADDR: "received min median" of 20 pings from node K, in ms.
pings() {
  "$HARNESS" exec "$1" ping -n -c 20 -i 0.05 -W 2 "$2" 2>/dev/null |
    sed -n 's/.*time=\([0-9.]*\) ms$/\1/p' | sort -g |
    awk '{ v[++n] = $1 } END { printf "%d %.1f %.1f\n", n, (n ? v[1] : 0), (n ? v[int((n + 1) / 2)] : 0) }'
}
# round_trip_in K ADDR LO HI: every ping answered, the fastest no faster than
# LO ms (less the 2 ms by which wirefilter's timer may come early), the median
# no slower than HI ms.
round_trip_in() {
  local got
  got=$(pings "$1" "$2")
  echo "    node $1 -> $2: received, min, median ms: $got (bounds $3, $4)"
  awk -v g="$got" -v lo="$3" -v hi="$4" 'BEGIN { split(g, f, " "); exit !(f[1] == 20 && f[2] >= lo - 2 && f[3] <= hi) }'
}
unreachable() { [ "$(pings "$1" "$2" | cut -d' ' -f1)" = 0 ]; }
addr() { echo "10.77.0.$(($1 + 1))"; }

note "a delayed node's round trip is twice the delay; the others' stays short; its ring holds"
"$HARNESS" delay 2 "$DELAY_MS" "$JITTER_MS"
round_trip_in 2 "$(addr 0)" $((2 * (DELAY_MS - JITTER_MS))) $((2 * (DELAY_MS + JITTER_MS) + ROOM_MS)) ||
  fail "the delayed node's round trip is not twice the delay"
round_trip_in 0 "$(addr 1)" 0 "$ROOM_MS" || fail "a node that is not delayed waits too"
"$HARNESS" wait-ring 0 3 10 || fail "the delayed node left the ring"
"$HARNESS" delay 2 30 || fail "a delayed node's delay cannot be changed"
round_trip_in 2 "$(addr 1)" 60 $((60 + ROOM_MS)) || fail "the changed delay does not hold"

note "cut, heal and split act on a delayed node"
"$HARNESS" cut 2
unreachable 2 "$(addr 0)" || fail "a delayed node's cut lets frames through"
"$HARNESS" heal 2
round_trip_in 2 "$(addr 0)" 60 $((60 + ROOM_MS)) || fail "a delayed node's heal leaves it cut"
"$HARNESS" split "0" "1 2"
unreachable 2 "$(addr 0)" || fail "a split lets a delayed node's frames through"
round_trip_in 2 "$(addr 1)" 60 $((60 + ROOM_MS)) || fail "a split cuts a delayed node off its own side"
"$HARNESS" heal
"$HARNESS" undelay 2
round_trip_in 2 "$(addr 0)" 0 "$ROOM_MS" || fail "undelay leaves the node delayed"
"$HARNESS" wait-ring 2 3 20 || fail "the node does not rejoin after the delay and the split"
"$HARNESS" delay 1 "$DELAY_MS" "$JITTER_MS"  # for down below

note "down leaves no namespace, bridge, process, mount or file"
down_leaves_nothing "$WORK/c3"
wait "${BGPIDS[@]}" 2>/dev/null || true
BGPIDS=()

note "with PID namespaces a node's processes see only their own; reset kills them all at once, start brings the node back"
CLUSTERS+=("$WORK/p2")
"$HARNESS" up 2 "$WORK/p2" --pid-namespaces >/dev/null
VORCM_CLUSTER_DIR=$WORK/p2 "$HARNESS" exec 0 sleep 300 &
BGPIDS+=($!)
seen() { VORCM_CLUSTER_DIR=$WORK/p2 "$HARNESS" exec "$1" ps -e -o comm= | sort | tr '\n' ' '; }
wait_for 5 sh -c '[ "$1" = "corosync perl ps sleep " ]' sh "$(seen 0)" || fail "node 0 sees $(seen 0)"
[ "$(seen 1)" = "corosync perl ps " ] || fail "node 1 sees $(seen 1)"
t0=$(now)
VORCM_CLUSTER_DIR=$WORK/p2 "$HARNESS" reset 0
[ "$(seen 0)" = "perl ps " ] || fail "after the reset node 0 sees $(seen 0)"
VORCM_CLUSTER_DIR=$WORK/p2 "$HARNESS" wait-ring 1 1 10 || fail "node 1 never saw node 0 go"
within "$t0" "$(now)" "$LEAVE_BOUND_S" "the reset node's leave" || fail "the reset node left too late"
VORCM_CLUSTER_DIR=$WORK/p2 "$HARNESS" start 0
VORCM_CLUSTER_DIR=$WORK/p2 "$HARNESS" wait-ring 1 2 20 || fail "the reset node does not rejoin"
VORCM_CLUSTER_DIR=$WORK/p2 "$HARNESS" kill 0 || fail "kill finds no corosync in the node's PID namespace"
down_leaves_nothing "$WORK/p2"

note "down cleans up after an up that was killed"
CLUSTERS+=("$WORK/c2")
"$HARNESS" up 2 "$WORK/c2" >/dev/null 2>&1 &
up_pid=$!
started() { [ "$(grep -c '^PIDS+=' "$WORK/c2/harness.state" 2>/dev/null)" = 2 ]; }
wait_for 20 started ||
  fail "the second cluster never started its corosyncs"
kill -KILL "$up_pid" 2>/dev/null || echo "(up had finished: down after a killed test then)"
wait "$up_pid" 2>/dev/null || true
down_leaves_nothing "$WORK/c2"

note "down reads its state as data: shell code in it is refused, not run"
mkdir "$WORK/bad"
printf 'RUN=vorcm0\nN=1\nDIR=%s\nPIDS+=($(touch %s))\n' "$WORK/bad" "$WORK/ran" >"$WORK/bad/harness.state"
! "$HARNESS" down "$WORK/bad" 2>/dev/null || fail "down accepted a state file with shell code"
[ ! -e "$WORK/ran" ] || fail "down ran the shell code in its state file"

note "down kills a recorded pid only while it is the run's: a pid that came round again is left alone"
mkdir "$WORK/pids"
cp "$(command -v sleep)" "$WORK/pids/sleep"
"$WORK/pids/sleep" 60 &   # as a process of the run before it entered a namespace
ours=$!
sleep 60 &                # what a recorded pid may be by the time of down
other=$!
BGPIDS+=("$ours" "$other")
printf 'RUN=vorcm0\nN=1\nDIR=%s\nPIDS+=(%s)\nPIDS+=(%s)\n' "$WORK/pids" "$ours" "$other" >"$WORK/pids/harness.state"
"$HARNESS" down "$WORK/pids"
wait_for 5 gone "$ours" || fail "down left a recorded process of the run"
! gone "$other" || fail "down killed a process that is not the run's"
kill "$other"

note "an operator's corosync.conf that the harness cannot map is refused with the reason"
cat >"$WORK/operator.conf" <<'EOF'
totem {
    version: 2
    cluster_name: operator
    transport: knet
}
nodelist {
    node {
        ring0_addr: 192.0.2.11
        name: one
        nodeid: 1
    }
    node {
        ring0_addr: 192.0.2.12
        name: two
        nodeid: 2
    }
}
quorum {
    provider: corosync_votequorum
}
EOF
CLUSTERS+=("$WORK/op")
while IFS='|' read -r what n edit reason; do
  sed "$edit" "$WORK/operator.conf" >"$WORK/bad.conf"
  rc=0
  "$HARNESS" up "$n" "$WORK/op" --corosync-conf "$WORK/bad.conf" >/dev/null 2>"$WORK/op.err" || rc=$?
  [ "$rc" = 1 ] || fail "$what: up ended with $rc: $(cat "$WORK/op.err")"
  grep -qF "$reason" "$WORK/op.err" || fail "$what: no '$reason' in: $(cat "$WORK/op.err")"
  [ ! -e "$WORK/op" ] || fail "$what: up left $WORK/op behind"
done <<'CASES'
a nodelist of two for three nodes|3|s/^//|the nodelist has 2 nodes (2 with a ring0_addr); the harness was asked for 3
a second link|2|s/^\( *\)ring0_addr: 192.0.2.12$/&\n\1ring1_addr: 198.51.100.12/|line 14: the harness gives each node one link: ring1_addr has no address here
a section on one line|2|/^quorum {$/,/^}$/c quorum { provider: corosync_votequorum }|line 18: one item a line: quorum { provider: corosync_votequorum }
CASES

note "passed"
