#!/bin/bash
# The figures in README.md: on N nodes (default 3 and 5), the agreed-order
# round trip, how soon a killed member and a cut node are seen to leave, the
# quorum change on both sides; on 5 nodes a 2|3 split and on 4 a 2|2 split,
# each healed.
#   measure.sh HARNESS PROBE [N...]       (as root)
set -eu

HARNESS=$1
PROBE=$2
shift 2
SIZES=(3 5)
[ $# = 0 ] || SIZES=("$@")
REPEAT=${REPEAT:-5}      # cut and kill measurements per cluster
MESSAGES=${MESSAGES:-2000}  # round trips per message size
GROUP=vorcm-measure

WORK=$(mktemp -d)
PROBES=()
stop_probes() {
  local pid
  for pid in "${PROBES[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PROBES=()
}
cleanup() {
  stop_probes
  "$HARNESS" down "$WORK/c" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || { echo "timed out: $*" >&2; tail -n 4 "$WORK"/probe*.log >&2; return 1; }
    sleep 0.05
  done
}
log() { echo "$WORK/probe$1.log"; }
last() { awk -v e="$2" '$2 == e { l = $0 } END { print l }' "$(log "$1")"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
group_size_is() { [ "$(last "$1" confchg | field count)" = "$2" ]; }
now() { "$HARNESS" exec 0 "$PROBE" -T | awk '{ print $1 }'; }
# The first line of node K's probe after time T0 with EVENT (and PATTERN).
first_after() {
  awk -v t0="$2" -v e="$3" -v p="${4:-}" '$1 > t0 && $2 == e && index($0, p) { print; exit }' "$(log "$1")"
}
since() { awk -v t0="$1" -v l="$2" 'BEGIN { split(l, f, " "); if (l == "") print "-"; else printf "%.3f", f[1] - t0 }'; }
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "median %.3f s, min %.3f, max %.3f (n=%d)", v[int((NR + 1) / 2)], v[1], v[NR], NR }'; }

start_cluster() {
  local n=$1 k
  "$HARNESS" up "$n" "$WORK/c" >/dev/null
  export VORCM_CLUSTER_DIR=$WORK/c
  for ((k = 0; k < n; k++)); do start_probe "$k"; done
  for ((k = 0; k < n; k++)); do wait_for 20 group_size_is "$k" "$n"; done
}
start_probe() {
  "$HARNESS" exec "$1" "$PROBE" -g "$GROUP" -q >>"$(log "$1")" 2>&1 &
  PROBES+=($!)
}
stop_cluster() {
  stop_probes
  "$HARNESS" down "$WORK/c"
  rm -f "$WORK"/probe*.log
}

round_trips() {
  local n=$1 size
  for size in 24 8192; do
    "$HARNESS" exec 0 "$PROBE" -g "$GROUP" -q -w $((n + 1)) -c "$MESSAGES" -s "$size" |
      awk -v n="$n" '$2 == "rtt" { sub(/^[^ ]* rtt /, ""); print "  " n " nodes, agreed round trip to the sender: " $0 }'
  done
}

# kill -9 of node N-1's probe: when do the others' groups lose it?
killed_member() {
  local n=$1 victim=$(($1 - 1)) i t0 pid line times=()
  for ((i = 0; i < REPEAT; i++)); do
    pid=$(awk '$2 == "local" { l = $0 } END { print l }' "$(log "$victim")" | field pid)
    t0=$(now)
    kill -KILL "$pid"
    wait_for 10 leave_seen "$t0" ":$pid:"
    line=$(first_after 0 "$t0" confchg ":$pid:")
    times+=("$(since "$t0" "$line")")
    [ "$i" -gt 0 ] || echo "  $n nodes, kill -9 of a member, node 0 sees: ${line#* }"
    start_probe "$victim"
    wait_for 10 group_size_is 0 "$n"
  done
  echo "  $n nodes, kill -9 of a member -> confchg on the others: $(printf '%s\n' "${times[@]}" | stats)"
}
leave_seen() { [ -n "$(first_after 0 "$1" confchg "$2")" ]; }

# cut node N-1: the others' confchg and quorum, the cut node's quorum.
cut_node() {
  local n=$1 victim=$(($1 - 1)) i t0 t1 det=() qin=() qout=() back=()
  for ((i = 0; i < REPEAT; i++)); do
    t0=$(now)
    "$HARNESS" cut "$victim"
    wait_for 15 leave_seen "$t0" "left=$n:"
    wait_for 10 quorum_seen "$victim" "$t0" "quorate=0"
    wait_for 10 quorum_seen 0 "$t0" "votes=$((n - 1))"
    det+=("$(since "$t0" "$(first_after 0 "$t0" confchg "left=$n:")")")
    qin+=("$(since "$t0" "$(first_after 0 "$t0" quorum "votes=$((n - 1))")")")
    qout+=("$(since "$t0" "$(first_after "$victim" "$t0" quorum "quorate=0")")")
    if [ "$i" = 0 ]; then
      echo "  $n nodes, cut: node 0 sees $(first_after 0 "$t0" confchg "left=$n:" | cut -d' ' -f2-)"
      echo "  $n nodes, cut: node 0 then $(first_after 0 "$t0" quorum "votes=$((n - 1))" | cut -d' ' -f2-)"
      echo "  $n nodes, cut: cut node $(first_after "$victim" "$t0" quorum "quorate=0" | cut -d' ' -f2-)"
    fi
    t1=$(now)
    "$HARNESS" heal "$victim"
    wait_for 20 group_size_is 0 "$n"
    wait_for 20 group_size_is "$victim" "$n"
    back+=("$(since "$t1" "$(first_after 0 "$t1" confchg "count=$n")")")
  done
  echo "  $n nodes, cut -> confchg on the others: $(printf '%s\n' "${det[@]}" | stats)"
  echo "  $n nodes, cut -> quorum change on the others (still quorate): $(printf '%s\n' "${qin[@]}" | stats)"
  echo "  $n nodes, cut -> quorate=0 on the cut node: $(printf '%s\n' "${qout[@]}" | stats)"
  echo "  $n nodes, heal -> full group again: $(printf '%s\n' "${back[@]}" | stats)"
}
quorum_seen() { [ -n "$(first_after "$1" "$2" quorum "$3")" ]; }

# A split into the given groups and its heal: what each node sees.
partition() {
  local n=$1 k t0 t1
  shift
  t0=$(now)
  "$HARNESS" split "$@"
  sleep 6
  echo "  $n nodes, split $(printf '"%s" ' "$@"):"
  for ((k = 0; k < n; k++)); do
    echo "    node $k: $(first_after "$k" "$t0" confchg | cut -d' ' -f2-) after $(since "$t0" "$(first_after "$k" "$t0" confchg)") s"
    echo "    node $k: $(last "$k" ring | cut -d' ' -f2-); $(last "$k" quorum | cut -d' ' -f2-)"
  done
  t1=$(now)
  "$HARNESS" heal
  for ((k = 0; k < n; k++)); do wait_for 20 group_size_is "$k" "$n"; done
  sleep 1
  echo "  $n nodes, healed:"
  for ((k = 0; k < n; k++)); do
    echo "    node $k: $(first_after "$k" "$t1" confchg | cut -d' ' -f2-) after $(since "$t1" "$(first_after "$k" "$t1" confchg)") s"
    echo "    node $k: $(last "$k" ring | cut -d' ' -f2-); $(last "$k" quorum | cut -d' ' -f2-)"
  done
}

for n in "${SIZES[@]}"; do
  echo "== $n nodes"
  start_cluster "$n"
  round_trips "$n"
  killed_member "$n"
  cut_node "$n"
  [ "$n" != 5 ] || partition 5 "0 1" "2 3 4"
  stop_cluster
done
if [ $# = 0 ]; then
  echo "== 4 nodes"
  start_cluster 4
  partition 4 "0 1" "2 3"
  stop_cluster
fi
