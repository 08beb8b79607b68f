#!/bin/bash
# Partitions and quorum with vorcmd --backend corosync on the harness: the
# side without quorum stands down (SUSPEND at once, ABORT at the grace time
# when another side can go on), the quorate side takes over only after the
# grace time, a heal leaves one state and no ghost member.
#   test_partitions.sh HARNESS VORCMD VORCMCTL
# Exits 77 (skip) without root or corosync; VORCM_REQUIRE_CLUSTER=1 makes
# that a failure.
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
GRACE_MS=2000
# Detection (token 1 s + consensus 1.2 s) + 1 s.
DETECT_BOUND_S=3.2

. "$(dirname "$0")/lib.sh"
C=

# elapsed T0 T1 MIN MAX: T1 - T0 lies within [MIN, MAX] seconds.
elapsed() {
  awk -v a="$1" -v b="$2" -v lo="$3" -v hi="$4" \
    'BEGIN { d = b - a; printf "%.2f s (bounds %s..%s)\n", d, lo, hi; exit !(d >= lo && d <= hi) }'
}

# A cluster of N nodes with a daemon on each; the previous one is removed.
cluster() {
  local n=$1 k nodes=""
  [ -z "$C" ] || "$HARNESS" down "$C" >/dev/null
  for pid in "${BGPIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  BGPIDS=()
  C=$WORK/c$n
  cluster_up "$n" "$C"
  export VORCM_CLUSTER_DIR=$C
  for ((k = 0; k < n; k++)); do nodes+="${nodes:+ }vorcm-node$k"; done
  for ((k = 0; k < n; k++)); do
    mkdir -p "$(rundir "$k")"
    printf 'ClusterName=vorcmtest\nPublicNodeNames=%s\nHostName=vorcm-node%s\n' "$nodes" "$k" \
      >"$WORK/vorcm$k.conf"
    "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/vorcmd$k.pid" \
      "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$(rundir "$k")" \
      --grace-ms "$GRACE_MS" --foreground --verbose 2>>"$WORK/vorcmd$k.log" &
    BGPIDS+=($!)
  done
  for ((k = 0; k < n; k++)); do
    wait_for 20 ctl "$k" status >/dev/null 2>&1 ||
      fail "node $k: vorcmd does not come up quorate: $(tail -5 "$WORK/vorcmd$k.log")"
  done
}

# Members on nodes 0..N-1, member K on node K, all seeing the whole map.
members_everywhere() {
  local n=$1 k all
  all=$(seq -s, 0 $((n - 1)))
  for ((k = 0; k < n; k++)); do member "$k" "m$k" g --member "$k"; done
  for ((k = 0; k < n; k++)); do wait_for 10 map_is "m$k" "$all" || fail "member $k sees $(last_map "m$k")"; done
}
wait_healed() {
  local n=$1 k
  "$HARNESS" heal >/dev/null
  for ((k = 0; k < n; k++)); do "$HARNESS" wait-ring "$k" "$n" 30 >/dev/null || fail "node $k never merged back"; done
  wait_for 10 same_state "$n" || fail "states differ after the heal: $(groups_of 0) / $(groups_of $((n - 1)))"
  for ((k = 0; k < n; k++)); do
    ctl "$k" --json status --groups | grep -q '"invariants":"hold"' || fail "node $k: invariants broken"
  done
}

note "5 nodes split 2 | 3: the two stand down and are aborted at the grace time, the three take over at the takeover time"
cluster 5
members_everywhere 5
ctl 0 status --watch >"$WORK/watch0.out" 2>&1 &
BGPIDS+=($!)
wait_for 5 grep -q "nodes up: 0 1 2 3 4; quorate, votes 5 of 5" "$WORK/watch0.out" ||
  fail "status --watch: $(cat "$WORK/watch0.out")"
t0=$(now)
"$HARNESS" split "0 1" "2 3 4" >/dev/null
wait_for 10 told m0 suspend || fail "member 0 not suspended: $(events_of m0)"
ts=$(now)
elapsed "$t0" "$ts" 0 "$DETECT_BOUND_S" || fail "SUSPEND came too late"
told m1 suspend || wait_for 1 told m1 suspend || fail "member 1 not suspended: $(events_of m1)"
quorate_is 0 false || fail "node 0's status says quorate"
rc=0; ctl 0 status >/dev/null 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "status exits $rc on a node without quorum, not 2"
rc=0; ctl 1 join g2 --member 7 >"$WORK/refused.out" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "a join without quorum ended with $rc: $(cat "$WORK/refused.out")"
grep -q "join failed: this node's partition has no quorum" "$WORK/refused.out" ||
  fail "the refused join does not say why: $(cat "$WORK/refused.out")"
grep -q "no quorum" "$WORK/vorcmd1.log" || fail "node 1 logs no refusal for want of quorum"
wait_for 4 told m0 abort || fail "member 0 not aborted: $(events_of m0)"
elapsed "$ts" "$(now)" 1.8 3 || fail "ABORT not at the grace time"
wait_for 1 told m1 abort || fail "member 1 not aborted: $(events_of m1)"
# The two's members are gone by the grace + the safety margin and then some.
takeover=$(takeover_s 1 "$((GRACE_MS / 1000))")
wait_for 5 map_is m2 2,3,4 || fail "member 2 sees $(last_map m2)"
elapsed "$ts" "$(now)" "$(sum "$takeover" -0.2)" "$(sum "$takeover" 1)" ||
  fail "the three's reconfiguration not held for the takeover time"
for k in 3 4; do map_is "m$k" 2,3,4 || wait_for 1 map_is "m$k" 2,3,4 || fail "member $k sees $(last_map "m$k")"; done
for k in 2 3 4; do if told "m$k" suspend || told "m$k" abort; then fail "quorate member $k: $(events_of "m$k")"; fi; done
quorate_is 2 true || fail "node 2's status says not quorate"
grep -q "nodes up: 0 1; no quorum, votes 2 of 5" "$WORK/watch0.out" ||
  fail "status --watch shows no loss of quorum: $(cat "$WORK/watch0.out")"
wait_healed 5
wait_for 5 sh -c 'tail -n 1 "$1" | grep -q "nodes up: 0 1 2 3 4; quorate"' sh "$WORK/watch0.out" ||
  fail "status --watch shows no heal: $(cat "$WORK/watch0.out")"
if groups_of 3 | grep -q '"node":[01],'; then fail "an aborted member came back: $(groups_of 3)"; fi
member 0 m5 g --member 5
wait_for 10 map_is m2 2,3,4,5 || fail "a join on a healed node is not seen: $(last_map m2)"

note "4 nodes split 2 | 2: all suspended, none aborted; the heal resumes the same map"
cluster 4
members_everywhere 4
"$HARNESS" split "0 1" "2 3" >/dev/null
for k in 0 1 2 3; do wait_for 10 told "m$k" suspend || fail "member $k not suspended: $(events_of "m$k")"; done
sleep $((GRACE_MS / 1000 + 1))
for k in 0 1 2 3; do if told "m$k" abort; then fail "member $k aborted without a quorate side"; fi; done
grep -q "no other side can have it" "$WORK/vorcmd0.log" || fail "node 0 does not say why it waits"
wait_healed 4
for k in 0 1 2 3; do
  wait_for 10 told "m$k" resume || fail "member $k not resumed: $(events_of "m$k")"
  wait_for 2 map_is "m$k" 0,1,2,3 || fail "member $k resumed with $(last_map "m$k")"
done

note "3 nodes: a cut shorter than detection changes nothing"
cluster 3
members_everywhere 3
before=$(for k in 0 1 2; do wc -l <"$WORK/m$k.out"; done)
"$HARNESS" cut 1 >/dev/null
sleep 0.5
"$HARNESS" heal 1 >/dev/null
sleep 4
after=$(for k in 0 1 2; do wc -l <"$WORK/m$k.out"; done)
[ "$before" = "$after" ] || fail "events after a short cut: $(events_of m0) / $(events_of m1) / $(events_of m2)"
for k in 0 1 2; do ctl "$k" status >/dev/null || fail "node $k not up and quorate after a short cut"; done

note "3 nodes each cut off: every member suspended, then aborted at the grace time; the heal leaves none"
"$HARNESS" split "0" "1" "2" >/dev/null
for k in 0 1 2; do wait_for 10 told "m$k" suspend || fail "member $k not suspended: $(events_of "m$k")"; done
for k in 0 1 2; do wait_for 4 told "m$k" abort || fail "member $k not aborted: $(events_of "m$k")"; done
wait_healed 3
if groups_of 0 | grep -q '"member"'; then fail "members left after each node was alone: $(groups_of 0)"; fi
for k in 0 1 2; do member "$k" "m$((k + 3))" g --member "$((k + 3))"; done
wait_for 10 map_is m3 3,4,5 || fail "new joins after the heal: member 3 sees $(last_map m3)"
echo "all partition cases passed"
