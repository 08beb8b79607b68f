#!/bin/bash
# The corosync backend's daemon under join and exit churn: NODES nodes of the
# harness (default 3), vorcmd --backend corosync on each, and bench_churn's
# host processes joining and leaving on every node for SECONDS (default 600);
# node 0's resident memory against its memory after the first minute. As root.
#   bench/churn.sh HARNESS VORCMD BENCH_CHURN [SECONDS [WORKERS [CYCLES [BYTES [RATE]]]]]
set -eu
HARNESS=$1 VORCMD=$2 CHURN=$3
SECS=${4:-600} WORKERS=${5:-8} CYCLES=${6:-200} BYTES=${7:-16} RATE=${8:-0}
NODES=${NODES:-3}

WORK=$(mktemp -d)
C=$WORK/c
cleanup() {
  local pid
  for pid in $(cat "$WORK"/*.pid 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  "$HARNESS" down "$C" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$HARNESS" up "$NODES" "$C" >/dev/null
export VORCM_CLUSTER_DIR=$C
names=$(for ((k = 0; k < NODES; k++)); do printf 'vorcm-node%d ' "$k"; done)
for ((k = 0; k < NODES; k++)); do
  mkdir -p "$WORK/run$k"
  printf 'ClusterName=vorcmchurn\nPublicNodeNames=%s\nHostName=vorcm-node%s\n' "$names" "$k" >"$WORK/vorcm$k.conf"
  "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/vorcmd$k.pid" \
    "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$WORK/run$k" --foreground \
    --max-connections-per-user 0 >"$WORK/vorcmd$k.out" 2>"$WORK/vorcmd$k.err" &
done
for ((k = 0; k < NODES; k++)); do
  end=$((SECONDS + 30))
  until grep -q "holds the cluster's state\|joined group" "$WORK/vorcmd$k.err" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || { echo "churn: vorcmd on node $k did not start: $(cat "$WORK/vorcmd$k.err")" >&2; exit 1; }
    sleep 0.05
  done
done
# The hosts run outside the namespaces: the socket is a file, and the daemon
# sees their pids as they are. Every node churns, with member numbers of its
# own in the shared group; node 0's daemon is the one measured.
for ((k = 1; k < NODES; k++)); do
  "$CHURN" --attach "$(cat "$WORK/vorcmd$k.pid")" "$WORK/run$k" "$SECS" "$WORKERS" "$CYCLES" "$BYTES" \
    "$RATE" "$((k * WORKERS))" >"$WORK/churn$k.out" 2>&1 &
  echo $! >"$WORK/churn$k.pid"
done
"$CHURN" --attach "$(cat "$WORK/vorcmd0.pid")" "$WORK/run0" "$SECS" "$WORKERS" "$CYCLES" "$BYTES" "$RATE"
