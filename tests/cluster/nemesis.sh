#!/bin/bash
# The fault-injection test of vorcmd --backend corosync on five nodes of the
# harness. Member clients on every node join and leave (group, number) pairs
# that collide on purpose while a seeded random schedule splits the network
# (majority | minority, 2 | 2 | 1, one node alone; healed before and after
# detection; a minority one of whose corosyncs restarts meanwhile), kills and
# restarts corosync and vorcmd, pauses both (SIGSTOP,
# shorter and longer than detection) and kills members. Then everything is
# healed, continued and restarted, the clients stop changing anything, the
# cluster settles and every node's state is dumped; nemesis_check reads every
# log and dump and checks the history (tests/nemesis/history.h). A cpg_probe
# on each node logs what its corosync says of the quorum, which the checker
# holds the daemons to.
#   nemesis.sh HARNESS VORCMD VORCMCTL CLIENT CHECK PROBE [SEED [DURATION [OUT]]]
# SEED (default: from the clock) repeats a schedule; DURATION is the
# schedule's seconds (default 60); OUT, if given, keeps the history there.
# NEMESIS_FAULTS picks the kinds of fault (default "network daemon member":
# partitions and corosync, vorcmd, member kills). NEMESIS_QDEVICE=lms runs
# the cluster with a quorum device of that algorithm (corosync-qnetd on the
# bridge, timeout DEVICE_MS); the checker's bounds then include its hold.
# Exits 77 (skip) without root or corosync; VORCM_REQUIRE_CLUSTER=1 makes
# that a failure.
set -eu

HARNESS=$1
VORCMD=$2
VORCMCTL=$3
CLIENT=$4
CHECK=$5
PROBE=$6
SEED=${7:-}
DURATION=${8:-60}
OUT=${9:-}
[ -n "$SEED" ] || SEED=$(($(date +%s) % 100000))
case $SEED$DURATION in *[!0-9]*) echo "nemesis: SEED and DURATION are whole numbers" >&2; exit 2 ;; esac

NODES=5
MEMBERS_PER_NODE=3
FAULT_KINDS=" ${NEMESIS_FAULTS:-network daemon member} "
GRACE_MS=2000
QDEVICE=${NEMESIS_QDEVICE:-}
DEVICE_MS=3000

. "$(dirname "$0")/lib.sh"
C=$WORK/c
H=$WORK/history   # what the checker reads: *.log and dump-K.txt
ST=$WORK/state    # the driver's own: what it did to each node
mkdir -p "$H/daemons" "$ST"
FAULTS=$H/faults.log

echo "nemesis: seed $SEED, $DURATION s of faults${QDEVICE:+, a quorum device ($QDEVICE)}; again with: make nemesis SEED=$SEED DURATION=$DURATION${QDEVICE:+ NEMESIS_QDEVICE=$QDEVICE}"

stamp() { "$CLIENT" log "$FAULTS" "$@"; }
now_ms() { local t=${EPOCHREALTIME//[!0-9]/}; echo $((t / 1000)); }
state() { cat "$ST/$1" 2>/dev/null || echo none; }
set_state() { echo "$2" >"$ST/$1"; }
# Node K's corosync's pid, from its pid file, if that is a corosync in the
# node's own network namespace (pids come round again).
corosync_pid() {
  local pid
  pid=$(cat "$C/node$1/run/corosync.pid" 2>/dev/null) || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$COROSYNC_EXE" ] &&
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$(cat "$ST/netns$1")" ] && echo "$pid"
}
VORCMD_EXE=$(readlink -f "$VORCMD")
# Node K's daemon's pid while it runs (pids come round again).
vorcmd_pid() {
  local pid
  pid=$(cat "$ST/vorcmd$1.pid" 2>/dev/null) || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$VORCMD_EXE" ] && echo "$pid"
}
# exited K N: node K's daemon number N (of this run) has ended.
exited() { [ "$(cat "$ST/exited$1" 2>/dev/null)" = "$2" ]; }
# The daemon answers a request that needs nothing of corosync, within a
# short time.
answers() { timeout -k 1 2 "$VORCMCTL" --rundir "$(rundir "$1")" nodes >/dev/null 2>&1; }

# ---- the daemons: each instance's exit is logged with its status by the
# shell that started it.
start_vorcmd() {
  local k=$1 n
  n=$(($(cat "$ST/count$k" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$ST/count$k"
  set_state "vorcmd$k" starting
  rm -f "$ST/vorcmd$k.pid"
  stamp vorcmd-start node="$k"
  (
    rc=0
    "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$ST/vorcmd$k.pid" \
      "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$(rundir "$k")" \
      --grace-ms "$GRACE_MS" --foreground --verbose 2>"$H/daemons/vorcmd$k.$n.err" || rc=$?
    lost=0
    grep -q "lost the connection to corosync" "$H/daemons/vorcmd$k.$n.err" && lost=1
    stamp vorcmd-exit node="$k" pid="$(cat "$ST/vorcmd$k.pid" 2>/dev/null || echo 0)" status=$rc lost-corosync=$lost
    echo "$n" >"$ST/exited$k"
    [ "$(cat "$ST/count$k")" != "$n" ] || set_state "vorcmd$k" down
  ) &
  # A daemon answers once it holds the cluster's state; one that cannot get
  # it ends itself within 30 s.
  local end=$((SECONDS + 40))
  until answers "$k" || exited "$k" "$n" || [ "$SECONDS" -ge "$end" ]; do
    sleep 0.05
  done
  if ! exited "$k" "$n" && answers "$k"; then
    stamp vorcmd-ready node="$k" pid="$(cat "$ST/vorcmd$k.pid")"
    set_state "vorcmd$k" up
  else
    set_state "vorcmd$k" down
  fi
}
# stop_vorcmd K SIGNAL: kill or terminate node K's daemon and wait for its end.
stop_vorcmd() {
  local k=$1 sig=$2 pid n
  pid=$(vorcmd_pid "$k") || { skip "vorcmd-$sig" "$k" gone; return; }
  n=$(cat "$ST/count$k")
  stamp "vorcmd-$([ "$sig" = KILL ] && echo kill || echo term)" node="$k" pid="$pid"
  set_state "vorcmd$k" down
  kill -"$sig" "$pid" 2>/dev/null || true
  if ! wait_for 10 exited "$k" "$n"; then
    stamp vorcmd-hung node="$k" pid="$pid"
    kill -KILL "$pid" 2>/dev/null || true
    wait_for 5 exited "$k" "$n" || true
  fi
}

# What node K's corosync says, from a probe that lives as long as it does.
start_probe() {
  "$HARNESS" exec "$1" "$PROBE" -q -g vorcm-nemesis >>"$H/corosync-$1.log" \
    2>>"$H/daemons/cpg_probe$1.err" </dev/null &
}

# ---- the clients
# Pids come round again within a run: a pid is taken for one of this run's
# clients only while it runs the client with this run's history folder (and,
# for a member, its node and seed).
CLIENT_EXE=$(readlink -f "$CLIENT")
is_client() { # PID [NODE SEED]
  local args
  [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$CLIENT_EXE" ] || return 1
  args=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  case $args in
    *" $H "*) ;;
    *) return 1 ;;
  esac
  [ $# = 1 ] || [[ $args == *" member "*" $2 $H $3 "* ]]
}
# The live member clients of node K, by pid.
members_of_node() {
  local f rest pid
  for f in "$H"/member-"$1"-*.log; do
    [ -e "$f" ] || continue
    rest=${f#"$H"/member-"$1"-}
    rest=${rest%.log}
    pid=${rest%%-*}
    ! is_client "$pid" "$1" "${rest#*-}" || echo "$pid"
  done
}
CLIENT_SEQ=0
spawn_member() {
  CLIENT_SEQ=$((CLIENT_SEQ + 1))
  "$HARNESS" exec "$1" "$CLIENT" member "$(rundir "$1")" "$1" "$H" $((SEED * 1000 + CLIENT_SEQ)) \
    2>>"$H/daemons/member$1.err" </dev/null &
}
# Every node whose daemon is up has its clients; at most one start a call.
LAST_FILL=0
replenish() {
  local k have
  [ $(($(now_ms) - LAST_FILL)) -ge 1000 ] || return 0
  LAST_FILL=$(now_ms)
  [ ! -e "$H/quiet" ] || return 0
  for ((k = 0; k < NODES; k++)); do
    [ "$(state "vorcmd$k")" = up ] || continue
    have=$(members_of_node "$k" | wc -l)
    [ "$have" -ge "$MEMBERS_PER_NODE" ] || spawn_member "$k"
  done
}

# ---- the schedule: made from the seed alone before anything runs, one
# "MS ACTION ARGS" a line. What the network or corosync does to a node is
# recorded (node, from, to) so that the daemons' faults keep clear of it.
# Bash seeds RANDOM afresh in every subshell: this all runs in the script's
# own shell and hands results back in variables.
rand() { printf -v "$1" %d $(($2 + RANDOM % ($3 - $2 + 1))); }
shuffle() { # P: the nodes in a random order
  local i j x
  P=()
  for ((i = 0; i < NODES; i++)); do P+=("$i"); done
  for ((i = NODES - 1; i > 0; i--)); do
    j=$((RANDOM % (i + 1)))
    x=${P[i]}; P[i]=${P[j]}; P[j]=$x
  done
}
# overlaps NODE FROM TO ENTRY...: some "node from to" entry of NODE overlaps [FROM, TO].
overlaps() {
  local k=$1 from=$2 to=$3 e n a b
  shift 3
  for e in "$@"; do
    read -r n a b <<<"$e"
    [ "$n" = "$k" ] && [ "$a" -le "$to" ] && [ "$b" -ge "$from" ] && return 0
  done
  return 1
}
csv() { local IFS=,; echo "$*"; }
make_plan() {
  local end=$((DURATION * 1000)) t dur n k q gap at how
  local touched=() engine=()  # the node's partition loses quorum | its corosync does not run
  PLAN=()
  # The network and corosync, one fault at a time.
  t=3000
  [[ $FAULT_KINDS == *" network "* ]] || t=$end
  while [ "$t" -lt "$end" ]; do
    if [ $((RANDOM % 3)) = 0 ]; then rand dur 300 1500; else rand dur 3000 8000; fi
    shuffle
    case $((RANDOM % 7)) in
      0 | 1)
        rand n 1 2
        PLAN+=("$t split $(csv "${P[@]:0:n}")/$(csv "${P[@]:n}")" "$((t + dur)) heal")
        for k in "${P[@]:0:n}"; do touched+=("$k $t $((t + dur))"); done
        ;;
      2)
        PLAN+=("$t split $(csv "${P[@]:0:2}")/$(csv "${P[@]:2:2}")/${P[4]}" "$((t + dur)) heal")
        for k in "${P[@]}"; do touched+=("$k $t $((t + dur))"); done
        ;;
      3)
        PLAN+=("$t cut ${P[0]}" "$((t + dur)) heal")
        touched+=("${P[0]} $t $((t + dur))")
        ;;
      4)
        PLAN+=("$t corosync-kill ${P[0]}" "$((t + dur)) corosync-start ${P[0]}")
        # Its daemon comes back once corosync answers: a few seconds more.
        touched+=("${P[0]} $t $((t + dur + 6000))")
        engine+=("${P[0]} $t $((t + dur + 6000))")
        ;;
      5)
        PLAN+=("$t corosync-stop ${P[0]}" "$((t + dur)) corosync-cont ${P[0]}")
        touched+=("${P[0]} $t $((t + dur))")
        engine+=("${P[0]} $t $((t + dur))")
        ;;
      6)
        # Two nodes cut off while one of them restarts its corosync: the
        # other's corosync waits for consensus, its ring late.
        rand at 200 800
        PLAN+=("$t corosync-kill ${P[0]}" "$((t + at)) split $(csv "${P[@]:0:2}")/$(csv "${P[@]:2}")"
          "$((t + at + dur / 2)) corosync-start ${P[0]}" "$((t + at + dur)) heal")
        touched+=("${P[0]} $t $((t + at + dur + 6000))" "${P[1]} $t $((t + at + dur))")
        engine+=("${P[0]} $t $((t + at + dur + 6000))")
        dur=$((dur + at))
        ;;
    esac
    # Now and then the next fault comes while the last is still settling.
    if [ $((RANDOM % 4)) = 0 ]; then rand gap 200 800; else rand gap 1000 4000; fi
    t=$((t + dur + gap))
  done
  # The daemons, one fault at a time, on nodes whose corosync runs. A paused
  # daemon can tell its members nothing, so it is paused only where no
  # partition or stall of its node needs it to: its members' numbers stay
  # taken until its node leaves corosync's membership, which no daemon's
  # timeout may shorten.
  t=4000
  [[ $FAULT_KINDS == *" daemon "* ]] || t=$end
  while [ "$t" -lt "$end" ]; do
    shuffle
    if [ $((RANDOM % 3)) != 0 ]; then
      rand dur 300 3000
      for k in "${P[@]}"; do
        overlaps "$k" $((t - 500)) $((t + dur + 6000)) "${engine[@]}" && continue
        if [ $((RANDOM % 2)) = 0 ]; then how="kill"; else how="term"; fi
        PLAN+=("$t vorcmd-$how $k" "$((t + dur)) vorcmd-start $k")
        break
      done
      rand gap 1000 4000
    else
      if [ $((RANDOM % 3)) = 0 ]; then rand dur 300 1500; else rand dur 3000 12000; fi
      for k in "${P[@]}"; do
        overlaps "$k" $((t - 3000)) $((t + dur + 1000)) "${touched[@]}" && continue
        PLAN+=("$t vorcmd-stop $k" "$((t + dur)) vorcmd-cont $k")
        # Another daemon's restart while this one cannot answer.
        if [ "$dur" -ge 5000 ] && [ $((RANDOM % 2)) = 0 ]; then
          for q in "${P[@]}"; do
            [ "$q" != "$k" ] || continue
            overlaps "$q" $((t + 500)) $((t + 9000)) "${engine[@]}" && continue
            rand at 1000 3000
            PLAN+=("$((t + at)) vorcmd-term $q" "$((t + at + 1500)) vorcmd-start $q")
            break
          done
        fi
        break
      done
      rand gap 500 3000
    fi
    t=$((t + dur + gap))
  done
  # Members killed, one every second or few.
  t=2500
  [[ $FAULT_KINDS == *" member "* ]] || t=$end
  while [ "$t" -lt "$end" ]; do
    PLAN+=("$t member-kill $((RANDOM % NODES))")
    rand gap 800 2500
    t=$((t + gap))
  done
}

# ---- carrying the schedule out, with the state it finds: an action that
# does not fit it (a daemon not up, say) is logged as skipped.
skip() { stamp skip what="$1" node="$2" why="$3"; }
act() {
  local action=$1 arg=${2:-} k=${2:-} groups g pid pids
  case $action in
    split)
      IFS=/ read -ra groups <<<"$arg"
      stamp split groups="$arg"
      for g in "${!groups[@]}"; do groups[g]=${groups[g]//,/ }; done
      "$HARNESS" split "${groups[@]}" >/dev/null
      ;;
    cut)
      stamp cut node="$k"
      "$HARNESS" cut "$k" >/dev/null
      ;;
    heal)
      stamp heal
      "$HARNESS" heal >/dev/null
      ;;
    corosync-kill | corosync-stop)
      [ "$(state "corosync$k")" = up ] || { skip "$action" "$k" "corosync-$(state "corosync$k")"; return; }
      pid=$(corosync_pid "$k") || { skip "$action" "$k" gone; return; }
      stamp "$action" node="$k"
      if [ "$action" = corosync-kill ]; then
        set_state "corosync$k" down
        # Its daemon ends on its own: it has lost corosync.
        [ "$(state "vorcmd$k")" != up ] || set_state "vorcmd$k" down
        kill -KILL "$pid"
      else
        set_state "corosync$k" stopped
        kill -STOP "$pid"
      fi
      ;;
    corosync-cont)
      [ "$(state "corosync$k")" = stopped ] || { skip "$action" "$k" not-stopped; return; }
      pid=$(corosync_pid "$k") || { skip "$action" "$k" gone; return; }
      stamp corosync-cont node="$k"
      kill -CONT "$pid"
      set_state "corosync$k" up
      ;;
    corosync-start)
      [ "$(state "corosync$k")" = down ] || { skip "$action" "$k" not-down; return; }
      set_state "corosync$k" starting
      stamp corosync-start node="$k"
      (
        "$HARNESS" start "$k" 30 >/dev/null
        stamp corosync-ready node="$k"
        start_probe "$k"
        set_state "vorcmd$k" pending  # this job starts it, no one else
        set_state "corosync$k" up
        wait_for 10 exited "$k" "$(cat "$ST/count$k")" || true
        start_vorcmd "$k"
      ) &
      ;;
    vorcmd-kill | vorcmd-term)
      [ "$(state "vorcmd$k")" = up ] || { skip "$action" "$k" "vorcmd-$(state "vorcmd$k")"; return; }
      stop_vorcmd "$k" "$([ "$action" = vorcmd-kill ] && echo KILL || echo TERM)"
      ;;
    vorcmd-start)
      if [ "$(state "vorcmd$k")" != down ] || [ "$(state "corosync$k")" != up ]; then
        skip "$action" "$k" "vorcmd-$(state "vorcmd$k"),corosync-$(state "corosync$k")"
        return
      fi
      set_state "vorcmd$k" starting
      start_vorcmd "$k" &
      ;;
    vorcmd-stop)
      [ "$(state "vorcmd$k")" = up ] || { skip "$action" "$k" "vorcmd-$(state "vorcmd$k")"; return; }
      pid=$(vorcmd_pid "$k") || { skip "$action" "$k" gone; return; }
      stamp vorcmd-stop node="$k" pid="$pid"
      set_state "vorcmd$k" paused
      kill -STOP "$pid"
      ;;
    vorcmd-cont)
      [ "$(state "vorcmd$k")" = paused ] || { skip "$action" "$k" not-paused; return; }
      pid=$(vorcmd_pid "$k") || { skip "$action" "$k" gone; return; }
      stamp vorcmd-cont node="$k" pid="$pid"
      kill -CONT "$pid"
      set_state "vorcmd$k" up
      ;;
    member-kill)
      read -ra pids <<<"$(members_of_node "$k" | tr '\n' ' ')"
      [ ${#pids[@]} -gt 0 ] || { skip "$action" "$k" no-member; return; }
      pid=${pids[RANDOM % ${#pids[@]}]}
      stamp member-kill node="$k" pid="$pid"
      kill -KILL "$pid" 2>/dev/null || true
      ;;
  esac
}

RANDOM=$SEED
make_plan
printf '%s\n' "${PLAN[@]}" | sort -n -s -k1,1 >"$ST/plan"
stamp plan seed="$SEED" duration="$DURATION" faults="$(wc -l <"$ST/plan")"

if [ -n "$QDEVICE" ]; then
  cluster_up "$NODES" "$C" --qdevice "$QDEVICE" --device-timeout "$DEVICE_MS"
  HOLD_MS=$((2 * DEVICE_MS))  # vorcmd's: the lost side's device keeps its vote up to two timeouts
else
  cluster_up "$NODES" "$C"
  HOLD_MS=0
fi
export VORCM_CLUSTER_DIR=$C
# The settings the checker's bounds come from: the harness's token, corosync's
# default consensus, vorcmd's grace time.
TOKEN_MS=$(sed -n 's/^ *token: *\([0-9]*\)$/\1/p' "$C/node0/corosync.conf")
COROSYNC_EXE=$(readlink -f "$(command -v corosync)")
nodes=""
for ((k = 0; k < NODES; k++)); do nodes+="${nodes:+ }vorcm-node$k"; done
for ((k = 0; k < NODES; k++)); do
  mkdir -p "$(rundir "$k")"
  printf 'ClusterName=vorcmtest\nPublicNodeNames=%s\nHostName=vorcm-node%s\n' "$nodes" "$k" \
    >"$WORK/vorcm$k.conf"
  set_state "corosync$k" up
  set_state "vorcmd$k" down
  "$HARNESS" exec "$k" readlink /proc/self/ns/net >"$ST/netns$k"
done
for ((k = 0; k < NODES; k++)); do start_probe "$k"; done
for ((k = 0; k < NODES; k++)); do start_vorcmd "$k" & done
all_up() {
  local k
  for ((k = 0; k < NODES; k++)); do [ "$(state "vorcmd$k")" = up ] || return 1; done
}
wait_for 40 all_up ||
  fail "the daemons do not come up: $(tail -n 3 "$H"/daemons/vorcmd*.err)"
for ((k = 0; k < NODES; k++)); do
  "$HARNESS" exec "$k" "$CLIENT" probe "$(rundir "$k")" "$k" "$H" "$VORCMCTL" \
    2>>"$H/daemons/probe$k.err" </dev/null &
done

note "the schedule: $(awk '{ print $2 }' "$ST/plan" | sort | uniq -c | awk '{ printf "%s%s %s", s, $1, $2; s = ", " }')"
start=$(now_ms)
while read -r at action arg; do
  while [ $(($(now_ms) - start)) -lt "$at" ]; do
    replenish
    sleep 0.05
  done
  act "$action" "$arg"
done <"$ST/plan"
while [ $(($(now_ms) - start)) -lt $((DURATION * 1000)) ]; do replenish; sleep 0.1; done

note "the end: everything healed, continued and started, the clients quiet, the cluster settled"
stamp final
"$HARNESS" heal >/dev/null
for ((k = 0; k < NODES; k++)); do
  case $(state "corosync$k") in
    stopped) act corosync-cont "$k" ;;
    down) act corosync-start "$k" ;;
  esac
  [ "$(state "vorcmd$k")" != paused ] || act vorcmd-cont "$k"
done
# Every node's daemon runs and answers; one that is gone is started (unless
# a start is under way).
settled_daemons() {
  local k
  for ((k = 0; k < NODES; k++)); do
    if vorcmd_pid "$k" >/dev/null; then
      answers "$k" || return 1
    elif [ "$(state "vorcmd$k")" = down ] && [ "$(state "corosync$k")" = up ]; then
      start_vorcmd "$k" >/dev/null
      return 1
    else
      return 1
    fi
  done
}
wait_for 90 settled_daemons || echo "nemesis: not every daemon came back (the checker says why)"
for ((k = 0; k < NODES; k++)); do "$HARNESS" wait-ring "$k" "$NODES" 30 >/dev/null || true; done
stamp quiesce
touch "$H/quiet"
all_quiet() {
  local k pid
  for ((k = 0; k < NODES; k++)); do
    for pid in $(members_of_node "$k"); do grep -q ' quiet ' "$H/member-$k-$pid"-*.log || return 1; done
  done
}
wait_for 30 all_quiet || echo "nemesis: not every client is quiet (the checker says which)"
# The last changes valid a grace time later, and read.
wait_for 10 same_state "$NODES" || true
sleep $((GRACE_MS / 1000 + 1))
stamp dump
for ((k = 0; k < NODES; k++)); do
  dump_state "$k" "$H/dump-$k.txt"
  for pid in $(members_of_node "$k"); do stamp end-alive node="$k" pid="$pid"; done
done
for ((k = 0; k < NODES; k++)); do
  for pid in $(members_of_node "$k"); do kill -TERM "$pid" 2>/dev/null || true; done
done
for f in "$H"/probe-*.log; do
  pid=${f##*-}
  pid=${pid%.log}
  ! is_client "$pid" || kill -TERM "$pid" 2>/dev/null || true
done
for ((k = 0; k < NODES; k++)); do
  ! vorcmd_pid "$k" >/dev/null || stop_vorcmd "$k" TERM
done

note "the history: $(cat "$H"/*.log | wc -l) lines"
rc=0
"$CHECK" --token-ms "$TOKEN_MS" --grace-ms "$GRACE_MS" --device-hold-ms "$HOLD_MS" --nodes "$NODES" \
  "$H" || rc=$?
if [ -n "$OUT" ]; then
  mkdir -p "$OUT"
  cp -r "$H/." "$OUT/"
  cp "$ST/plan" "$OUT/plan.txt"
  echo "nemesis: the history is in $OUT"
fi
[ "$rc" = 0 ] || fail "violations found with seed $SEED (again: make nemesis SEED=$SEED DURATION=$DURATION${QDEVICE:+ NEMESIS_QDEVICE=$QDEVICE})"
note "passed"
