#!/bin/bash
# How long corosync's deliveries pause while a healthy cluster changes its
# membership, as raw clients see them: a cpg_probe on every node multicasts
# every PERIOD_MS and times votequorum_getinfo as often. Cases: a node
# joining (its corosync started), a merge (a split healed), a corosync
# killed and started again elsewhere (the node acted on is the last, N - 1,
# and the last (N - 1) / 2 split off), each also with node DELAYED's link
# delayed; and a partition, for contrast: on the side that loses quorum,
# when its own messages stop coming back against when its new ring comes.
# A measurement, not a test: it prints figures and checks nothing of them.
#   pauses.sh HARNESS PROBE [N...]    (as root; N: node counts, default 3 5)
# REPEAT (10) runs of each case; DELAY ("150 30": ms and jitter each way);
# DELAYED (1); KEEP_WORK=DIR keeps the probes' logs and the rows.
set -eu

HARNESS=$1
PROBE=$2
shift 2
SIZES=(3 5)
[ $# = 0 ] || SIZES=("$@")
REPEAT=${REPEAT:-10}
DELAY=${DELAY:-150 30}
DELAYED=${DELAYED:-1}

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/pause_lib.sh"
ROWS=$WORK/rows        # size delay case node, then window_figures
CONTRAST=$WORK/contrast  # size delay node, then the partition's times

# all N [SIZE]: every node at SIZE (default N), for settle.
all() {
  local k out=
  for ((k = 0; k < $1; k++)); do out+=" $k:${2:-$1}"; done
  echo "$out"
}
except() {  # except N X SIZE: every node but X at SIZE
  local k out=
  for ((k = 0; k < $1; k++)); do [ "$k" = "$2" ] || out+=" $k:$3"; done
  echo "$out"
}

# record N DELAY CASE T0 T1: every node's figures over the window.
record() {
  local n=$1 k
  for ((k = 0; k < n; k++)); do
    echo "$n $2 $3 $k $(window_figures "$k" "$4" "$5")" >>"$ROWS"
  done
}

# One run of each case on N nodes, the node acted on X; DELAY_TAG names the
# delay in the rows.
join_case() {
  local n=$1 x=$2 t0 t1
  t0=$(mono)
  "$HARNESS" kill "$x"
  settle "$t0" "$(except "$n" "$x" $((n - 1)))" >/dev/null
  t0=$(mono)
  "$HARNESS" start "$x"
  start_probe "$x"
  t1=$(settle "$t0" "$(all "$n")")
  record "$n" "$DELAY_TAG" join "$t0" "$t1"
}
restart_case() {
  local n=$1 x=$2 t0 t1
  t0=$(mono)
  "$HARNESS" kill "$x"
  "$HARNESS" start "$x"
  start_probe "$x"
  t1=$(settle "$t0" "$(all "$n")")
  record "$n" "$DELAY_TAG" restart "$t0" "$t1"
}
# The last nodes, MINORITY of them, split off and settled: the partition,
# seen on both sides, in the rows and in partition_times; then healed and
# settled: the merge.
split_heal_case() {
  local n=$1 m=$2 k big='' small='' want='' t0 t1
  for ((k = 0; k < n; k++)); do
    if [ "$k" -lt $((n - m)) ]; then big+=" $k" want+=" $k:$((n - m))"; else small+=" $k" want+=" $k:$m"; fi
  done
  t0=$(mono)
  "$HARNESS" split "$big" "$small"
  t1=$(settle "$t0" "$want")
  record "$n" "$DELAY_TAG" partition "$t0" "$t1"
  for ((k = 0; k < n; k++)); do
    echo "$n $DELAY_TAG $k $(partition_times "$k" "$t0" "$t1")" >>"$CONTRAST"
  done
  t0=$(mono)
  "$HARNESS" heal
  t1=$(settle "$t0" "$(all "$n")")
  record "$n" "$DELAY_TAG" merge "$t0" "$t1"
}
# partition_times K T0 T1, in s after T0: "last_back unanswered ring quorum
# getinfo_q0 back_after_ring": node K's last own message back before its
# new ring; the send of the first that came back only after the ring, or
# never; its first ring after T0; its quorum report; the first getinfo that
# said not quorate (- if none); its first own message back after the ring.
partition_times() {
  awk -v t0="$2" -v t1="$3" '
    function val(f) { sub(/^[a-z_]+=/, "", f); return f + 0 }
    function at(t) { return t == "" ? "-" : sprintf("%.3f", t - t0) }
    $1 < t0 - 2 || $1 > t1 { next }
    $2 == "ring" && $1 > t0 && ring == "" { ring = $1; next }
    $2 == "quorum" && $1 > t0 && quorum == "" { quorum = $1 }
    $2 == "getinfo" && $1 > t0 && $5 == "quorate=0" && q0 == "" { q0 = val($3) }
    $2 == "send" && ring == "" { sent[val($3)] = val($4) }
    $2 == "own" {
      if (ring == "") { last = $1; delete sent[val($3)] }
      else if (after == "") after = $1
    }
    END {
      for (s in sent) if (unanswered == "" || sent[s] < unanswered) unanswered = sent[s]
      print at(last), at(unanswered), at(ring), at(quorum), at(q0), at(after)
    }' "$(plog "$1")"
}

start_cluster() {
  local n=$1 k
  cluster_up "$n" "$WORK/c"
  export VORCM_CLUSTER_DIR=$WORK/c
  rm -f "$WORK"/probe*.log
  for ((k = 0; k < n; k++)); do start_probe "$k"; done
  settle 0 "$(all "$n")" >/dev/null
}
stop_cluster() {
  "$HARNESS" down "$WORK/c"
  wait 2>/dev/null || true
  BGPIDS=() CLUSTERS=()
}

settings() {
  "$HARNESS" exec 0 corosync-cmapctl runtime.config.totem | sed -n \
    's/^runtime\.config\.totem\.\(token\|consensus\|join\|merge\|token_retransmits_before_loss_const\|fail_recv_const\|seqno_unchanged_const\|max_network_delay\|window_size\|max_messages\|send_join\|interface\.0\.knet_ping_interval\|interface\.0\.knet_ping_timeout\) ([a-z0-9]*) = \(.*\)$/\1=\2/p' |
    paste -sd ' ' -
  "$HARNESS" exec 0 corosync-cmapctl totem.token_coefficient | sed 's/^totem\.\([a-z_]*\) ([a-z0-9]*) = /\1=/'
}

read -r DELAY_MS JITTER_MS <<<"$DELAY"
for n in "${SIZES[@]}"; do
  x=$((n - 1)) minority=$(((n - 1) / 2))
  [ "$DELAYED" -lt "$n" ] || fail "DELAYED=$DELAYED: no such node of $n"
  start_cluster "$n"
  [ "$n" != "${SIZES[0]}" ] || note "corosync: $(settings | paste -sd ' ' -)"
  for DELAY_TAG in none "$DELAY_MS+$JITTER_MS@$DELAYED"; do
    if [ "$DELAY_TAG" != none ]; then
      "$HARNESS" delay "$DELAYED" "$DELAY_MS" "$JITTER_MS"
      settle 0 "$(all "$n")" >/dev/null
    fi
    for ((i = 1; i <= REPEAT; i++)); do
      note "$n nodes, delay $DELAY_TAG, run $i of $REPEAT"
      join_case "$n" "$x"
      restart_case "$n" "$x"
      split_heal_case "$n" "$minority"
    done
    [ "$DELAY_TAG" = none ] || "$HARNESS" undelay "$DELAYED"
  done
  stop_cluster
done

echo
echo "Each case on every node, median/max over the runs, ms: the longest send to own delivery;"
echo "the longest time without an own delivery; sends never back; the longest cpg_mcast_joined;"
echo "the longest and the total CS_ERR_TRY_AGAIN; the longest votequorum_getinfo."
echo "nodes delay case node | delay gap lost call try_again_max try_again_total getinfo"
summarize "$ROWS" 4
echo
echo "Partition (the last (N - 1) / 2 nodes split off), s after the split, median/max: the last own"
echo "message back before the new ring; the send of the first that came back only after it, or never;"
echo "the new ring; the quorum report; the first getinfo not quorate; the first own back after the ring."
echo "nodes delay node | last_back unanswered ring quorum getinfo_q0 back_after_ring"
summarize "$CONTRAST" 3
