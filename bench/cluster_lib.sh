# What the cluster benchmarks share (sourced by bash): the programs, the work
# folder and its clean-up, the harness's nodes with a vorcmd on each,
# background processes in a node, waits, the clock and the median. The
# caller sets HARNESS, PROBE (cpg_probe) and BUILD (the benchmarks' build tree).

VORCMD=$BUILD/tools/vorcmd/vorcmd
VORCMCTL=$BUILD/tools/vorcmctl/vorcmctl
MEMBER=$BUILD/bench/bench_cluster_member
STAMP_KILL=$BUILD/bench/bench_stamp_kill
COROSYNC_CLIENT=$BUILD/bench/bench_corosync_client
for program in "$VORCMD" "$VORCMCTL" "$MEMBER" "$STAMP_KILL" "$COROSYNC_CLIENT"; do
  [ -x "$program" ] || { echo "bench: $program is not built" >&2; exit 1; }
done

WORK=$(mktemp -d)
C=$WORK/c
# The harness's down ends every process in the nodes; the others are this
# shell's own children, ended by their ids (SIGTERM: the shell reports no kill).
cleanup() {
  "$HARNESS" down "$C" >/dev/null 2>&1 || true
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "bench: $*" >&2; exit 1; }

# run_in K NAME CMD...: CMD in node K in the background, its pid in
# WORK/NAME.pid, its output in WORK/NAME.out and WORK/NAME.err.
run_in() {
  local k=$1 name=$2
  shift 2
  rm -f "$WORK/$name.pid"
  "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/$name.pid" "$@" \
    >"$WORK/$name.out" 2>"$WORK/$name.err" &
}
pid_of() { cat "$WORK/$1.pid" 2>/dev/null; }
gone() { [ -s "$WORK/$1.pid" ] && ! kill -0 "$(pid_of "$1")" 2>/dev/null; }

wait_until() {  # wait_until SECS CMD...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || die "gave up waiting for: $*"
    sleep 0.01
  done
}
count() { grep -c -- "$2" "$WORK/$1.out" 2>/dev/null || true; }
more_than() { [ "$(count "$1" "$2")" -gt "$3" ]; }
has() { grep -q -- "$2" "$WORK/$1.${3:-out}" 2>/dev/null; }
# The time of the (N+1)-th line of NAME.out matching PATTERN.
nth_time() { grep -- "$2" "$WORK/$1.out" | sed -n "$(($3 + 1))p" | awk '{ print $1 }'; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'; }
now() { "$PROBE" -T | awk '{ print $1 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# spread [FORMAT]: the least and the most of the numbers read, "%.1f to %.1f" by default.
spread() { sort -g | awk -v f="${1:-%.1f}" '{ v[NR] = $1 } END { printf f " to " f, v[1], v[NR] }'; }

# start_cluster N [VORCMD OPTIONS...]: the harness's N nodes (with the
# harness's options in the array HARNESS_UP), vorcmd on each with the
# options; returns once every daemon serves.
HARNESS_UP=()
start_cluster() {
  local n=$1 k names=
  shift
  VORCMD_OPTIONS=("$@")
  "$HARNESS" up "$n" "$C" "${HARNESS_UP[@]}" >/dev/null
  export VORCM_CLUSTER_DIR=$C
  for ((k = 0; k < n; k++)); do names+="${names:+ }vorcm-node$k"; done
  for ((k = 0; k < n; k++)); do
    mkdir -p "$WORK/run$k"
    printf 'ClusterName=vorcmbench\nPublicNodeNames=%s\nHostName=vorcm-node%s\n' "$names" "$k" \
      >"$WORK/vorcm$k.conf"
    start_vorcmd "$k"
  done
  for ((k = 0; k < n; k++)); do wait_until 60 serves "$k"; done
}
# The daemon of node K; `restarted` writes the clock into WORK/vorcmdK.start
# just before vorcmd starts.
start_vorcmd() {
  local k=$1 stamp=
  [ "${2:-}" != restarted ] || stamp=$WORK/vorcmd$k.start
  rm -f "$WORK/vorcmd$k.pid"
  "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; [ -z "$2" ] || "$3" -T >"$2"; shift 3; exec "$@"' \
    sh "$WORK/vorcmd$k.pid" "$stamp" "$PROBE" \
    "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$WORK/run$k" \
    --foreground "${VORCMD_OPTIONS[@]}" >"$WORK/vorcmd$k.out" 2>"$WORK/vorcmd$k.err" &
}
# The daemon of node K logs that it serves once its socket listens.
serves() {
  has "vorcmd$1" " started: run directory" err && return 0
  ! gone "vorcmd$1" || die "node $1's vorcmd ended: $(tail -n 3 "$WORK/vorcmd$1.err")"
  return 1
}
# takeover_ms K: how long after a ring without node K the others wait for it,
# as node K's daemon reports it (its own values, as the others use them).
takeover_ms() {
  "$HARNESS" exec "$1" "$VORCMCTL" --rundir "$WORK/run$1" status --json |
    sed -n 's/.*"takeover_ms":\([0-9]*\).*/\1/p'
}
stop_cluster() {
  "$HARNESS" down "$C" >/dev/null
  wait 2>/dev/null || true
  rm -f "$WORK"/*.pid
}
# watcher K NAME NUMBER: a watching member on node K (member NUMBER of
# group g, its events in WORK/NAME.out); joins wait for quorum after a heal.
watcher() {
  local k=$1 name=$2 number=$3 tries=0
  until run_in "$k" "$name" "$MEMBER" watch "$WORK/run$k" g "$number"
    wait_until 5 watching_or_gone "$name"; has "$name" watching; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || die "no member on node $k: $(cat "$WORK/$name.err")"
    sleep 0.2
  done
}
watching_or_gone() { has "$1" watching || gone "$1"; }
# The first line of NAME.out after its first SKIP lines that matches the
# extended pattern, or nothing yet.
first_after() { awk -v skip="$2" -v p="$3" 'NR > skip && $0 ~ p { print; exit }' "$WORK/$1.out"; }
appears() { [ -n "$(first_after "$@")" ]; }
at() { first_after "$@" | awk '{ print $1 }'; }
lines() { wc -l <"$WORK/$1.out"; }
