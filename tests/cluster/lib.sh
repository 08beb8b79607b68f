# What the cluster tests share (sourced by bash). The caller sets HARNESS and
# VORCMCTL (where it runs the tool) and, after sourcing, puts the pids of what
# it starts in the background into BGPIDS, or writes them to WORK/NAME.pid.

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "--- $*"; }

WORK=$(mktemp -d)
BGPIDS=()
CLUSTERS=()   # the harness's folders that the clean-up takes down
cleanup() {
  local pid dir
  for pid in "${BGPIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $(cat "$WORK"/*.pid 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  for dir in "${CLUSTERS[@]}"; do "$HARNESS" down "$dir" >/dev/null 2>&1 || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# cluster_up N DIR [ARGS...]: the harness's cluster, or its skip (77), which is
# a failure where CI requires the cluster tests.
cluster_up() {
  local rc=0
  CLUSTERS+=("$2")
  "$HARNESS" up "$@" >/dev/null || rc=$?
  if [ "$rc" = 77 ] && [ -n "${VORCM_REQUIRE_CLUSTER:-}" ]; then
    fail "the cluster tests are required (VORCM_REQUIRE_CLUSTER) but cannot run"
  fi
  [ "$rc" = 0 ] || exit "$rc"
}

# wait_for SECS CMD...: polls CMD until it succeeds; fails once SECS have passed.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}

now() { awk '{ print $1 }' /proc/uptime; }
rundir() { echo "$WORK/run$1"; }
ctl() { local k=$1; shift; "$HARNESS" exec "$k" "$VORCMCTL" --rundir "$(rundir "$k")" "$@"; }

# The part of node K's state dump that must be the same on every node: its
# last fields, from the next group id on, in the dump's fixed order.
groups_of() { ctl "$1" --json status --groups | sed -n 's/.*\("next_group_id".*\)}$/\1/p'; }
# same_state N: nodes 0 to N - 1 hold the same state.
same_state() {
  local k g0
  g0=$(groups_of 0)
  [ -n "$g0" ] || return 1
  for ((k = 1; k < $1; k++)); do [ "$(groups_of "$k")" = "$g0" ] || return 1; done
}
