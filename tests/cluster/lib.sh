# What the cluster tests share (sourced by bash): clean-up, the cluster's
# start, waits, and the readers of vorcmctl's output. The caller sets HARNESS
# and VORCMCTL (where it runs the tool) and, after sourcing, puts the pids of
# what it starts in the background into BGPIDS, or writes them to WORK/NAME.pid.
# KEEP_WORK=DIR keeps a copy of the work folder (logs, events) at the end.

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
  [ -z "${KEEP_WORK:-}" ] || cp -a "$WORK" "$KEEP_WORK"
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

# need_tools TOOL...: each is on PATH, or the test skips (77), which is a
# failure where CI requires the cluster tests.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    [ -z "${VORCM_REQUIRE_CLUSTER:-}" ] || fail "$tool is missing, and the cluster tests are required"
    echo "$tool missing (tests/cluster/README.md names the packages): skipping"
    exit 77
  done
}

now() { awk '{ print $1 }' /proc/uptime; }
# sum A B...: the seconds added up; ceil S: whole seconds, for wait_for.
sum() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; print s }' "$@"; }
ceil() { awk -v x="$1" 'BEGIN { c = int(x); print (c < x ? c + 1 : c) }'; }
# takeover_s TOKEN GRACE [SAFETY [HOLD [WATCHDOG]]] (seconds): how long after
# the others' ring a lost node's numbers are taken over, by its own values
# (TakeoverDelayMs in tools/vorcmd/member_events.h; its lead is the proof's
# deadline of ChooseProofTiming less the detection): SAFETY 1 s by default,
# HOLD a quorum device's (2 x its timeout), WATCHDOG the lost node's timeout.
takeover_s() {
  awk -v t="$1" -v g="$2" -v s="${3:-1}" -v h="${4:-0}" -v w="${5:-0}" 'BEGIN {
    p = t / 4; if (p < 0.02) p = 0.02
    lead = g - g / 2 - p; if (lead < 0) lead = 0
    end = w > 0 ? w + 1 : g + s
    print (h + lead + end) * 1.02 }'
}
# takeover_end_s GRACE [SAFETY [WATCHDOG]] (seconds): the same, after the
# leave of the lost node's daemon, no lead before it.
takeover_end_s() {
  awk -v g="$1" -v s="${2:-1}" -v w="${3:-0}" 'BEGIN { print (w > 0 ? w + 1 : g + s) * 1.02 }'
}
# within T0 T1 BOUND WHAT: says how long WHAT took; false if T1 - T0 is more
# than BOUND seconds.
within() {
  awk -v a="$1" -v b="$2" -v lim="$3" -v what="$4" \
    'BEGIN { d = b - a; printf "    %s after %.2f s (bound %.2f s)\n", what, d, lim; exit !(d <= lim) }'
}
# wait_within T0 BOUND WHAT CMD...: CMD comes true by T0 + BOUND, or the case
# fails (the wait goes on a few seconds past the bound, to say how late).
wait_within() {
  local t0=$1 bound=$2 what=$3 secs
  shift 3
  secs=$(awk -v b="$bound" -v t0="$t0" -v now="$(now)" 'BEGIN { s = t0 + b - now + 5; print (s < 1 ? 1 : int(s + 0.5)) }')
  wait_for "$secs" "$@" || fail "$what: not within $bound s (nor $secs s more)"
  within "$t0" "$(now)" "$bound" "$what" || fail "$what came too late"
}
# ---- A fault sequence on the harness's cluster in VORCM_CLUSTER_DIR.
# restart_during_split A E "B..." LEAD START: node E's corosync killed LEAD
# seconds before {A, E} is cut off from {B...} (after it, for a LEAD below
# 0), and started again START seconds after the cut, so that E's link to A
# comes up while A's corosync waits for consensus (token + consensus after
# its token was lost): A's new ring comes late, seconds after the others'
# (tests/cluster/late_ring.sh). Returns once E's corosync answers; the split
# stays until the caller heals. When each step was taken goes into
# SEQ_KILL, SEQ_CUT (once the split is in force), SEQ_START and SEQ_READY,
# in seconds of the wall clock (vorcmctl's events and corosync's log use it).
restart_during_split() {
  local a=$1 e=$2 others=$3 lead=$4 start=$5
  if [ "${lead#-}" = "$lead" ]; then
    SEQ_KILL=$EPOCHREALTIME
    "$HARNESS" kill "$e"
    sleep_for_since "$SEQ_KILL" "$lead"
    "$HARNESS" split "$a $e" "$others"
    SEQ_CUT=$EPOCHREALTIME
  else
    "$HARNESS" split "$a $e" "$others"
    SEQ_CUT=$EPOCHREALTIME
    sleep_for_since "$SEQ_CUT" "${lead#-}"
    SEQ_KILL=$EPOCHREALTIME
    "$HARNESS" kill "$e"
  fi
  sleep_for_since "$SEQ_CUT" "$start"
  SEQ_START=$EPOCHREALTIME
  "$HARNESS" start "$e"
  SEQ_READY=$EPOCHREALTIME
}
# sleep_for_since T S: sleeps until S seconds after the wall-clock time T.
sleep_for_since() {
  sleep "$(awk -v t="$1" -v s="$2" -v now="$EPOCHREALTIME" 'BEGIN { d = t + s - now; printf "%.6f", (d > 0 ? d : 0) }')"
}

# sleep_until T: sleeps until the time T (from now).
sleep_until() { sleep "$(awk -v t="$1" -v now="$(now)" 'BEGIN { s = t - now; print (s > 0 ? s : 0) }')"; }
rundir() { echo "$WORK/run$1"; }
ctl() { local k=$1; shift; "$HARNESS" exec "$k" "$VORCMCTL" --rundir "$(rundir "$k")" "$@"; }

# ---- vorcmctl's JSON output: the scripts read it only through these, so that
# a change of its fields is one edit here.

# member K NAME JOIN-ARGS...: `join --watch` on node K in the background; its
# events, as the client takes them, one a line in WORK/NAME.out.
member() {
  local k=$1 name=$2
  shift 2
  ctl "$k" --json join "$@" --watch >"$WORK/$name.out" 2>&1 &
  BGPIDS+=($!)
}
maps_of() { sed -n 's/.*"members":\[\([0-9,]*\)\].*/\1/p' "$WORK/$1.out"; }
last_map() { tail -n 1 "$WORK/$1.out" | sed -n 's/.*"members":\[\([0-9,]*\)\].*/\1/p'; }
map_is() { [ "$(last_map "$1")" = "$2" ]; }
# told NAME EVENT: NAME read EVENT (reconfiguration, suspend, resume, abort).
told() { grep -q "\"event\":\"$2\"" "$WORK/$1.out"; }
events_of() { sed -n 's/.*"event":"\([a-z]*\)".*/\1/p' "$WORK/$1.out" | tr '\n' ' '; }
# NAME's member is active: not suspended, or resumed since its last SUSPEND.
resumed_last() { events_of "$1" | grep -qvE 'suspend( reconfiguration)* *$'; }
# event_time NAME EVENT MAP AFTER: the wall-clock time, which the events
# carry, of NAME's first EVENT with MAP (a pattern of the list) at or after
# AFTER (seconds of the wall clock).
event_time() {
  local line t
  while IFS= read -r line; do
    t=$(date -d "$(printf '%s\n' "$line" | sed -n 's/.*"time":"\([^"]*\)".*/\1/p')" +%s.%N)
    awk -v t="$t" -v a="$4" 'BEGIN { exit !(t >= a) }' && { echo "$t"; return 0; }
  done < <(grep "\"event\":\"$2\"" "$WORK/$1.out" | grep "\"members\":\[$3\]")
  return 1
}
wall() { date +%s.%N; }
# The join of NAME was refused: the number is in use.
refused_in_use() { grep -q 'already in use' "$WORK/$1.out"; }
# join_outcome K GROUP NUMBER: a join on node K that leaves at once:
# granted, in-use, no-quorum, or what failed.
join_outcome() {
  local out
  if out=$(ctl "$1" --json join "$2" --member "$3" --count 1 2>&1); then
    echo granted
    return
  fi
  case $out in
    *"already in use"*) echo in-use ;;
    *'"daemon_status":-11'*) echo no-quorum ;;
    *) echo "failed: $out" ;;
  esac
}

status_json() { ctl "$1" --json status "${@:2}"; }
# quorate_is K true|false: node K's daemon says so.
quorate_is() { status_json "$1" | grep -q "\"quorate\":$2"; }
# down_in_status K N REASON: node K's status shows node N down for REASON.
down_in_status() {
  status_json "$1" | grep -q "{\"node\":$2,\"name\":\"vorcm-node$2\",\"state\":\"down\",\"reason\":\"$3\","
}
invariants_hold() { status_json "$1" --groups | grep -q '"invariants":"hold"'; }
# The node list of node K: "number:name" of the listed nodes, blank for an empty slot.
nodes_of() { ctl "$1" --json nodes | sed 's/.*\[//; s/\].*//; s/{"node":\([0-9]*\),"name":"\([^"]*\)"},\{0,1\}/\1:\2 /g'; }
nodes_are() { [ "$(nodes_of "$1" | tr -s ' ' | sed 's/ $//')" = "$2" ]; }

# The primary members of a state dump on standard input: "member GROUP NUMBER
# NODE PID", one a line (group names without blanks or quotes).
members_in() {
  sed 's/{"group":"/\n&/g' |
    sed -n 's/^{"group":"\([^"]*\)","id":[0-9]*,"primaries":\[\(.*\)\],"secondaries".*/\1 \2/p' |
    while read -r g rest; do
      printf '%s\n' "$rest" | grep -o '{"member":[0-9]*,"node":[0-9]*,"pid":[0-9]*' |
        sed "s/{\"member\":\([0-9]*\),\"node\":\([0-9]*\),\"pid\":\([0-9]*\)/member $g \1 \2 \3/"
    done
}
# member_pid K GROUP NUMBER: its pid, from node K's state dump.
member_pid() { status_json "$1" --groups | members_in | awk -v g="$2" -v n="$3" '$2 == g && $3 == n { print $5 }'; }
# The part of node K's state dump that must be the same on every node.
groups_in() { sed -n 's/.*\("next_group_id".*\)}$/\1/p'; }
groups_of() { status_json "$1" --groups | groups_in; }
# same_state N: nodes 0 to N - 1 hold the same state.
same_state() {
  local k g0
  g0=$(groups_of 0)
  [ -n "$g0" ] || return 1
  for ((k = 1; k < $1; k++)); do [ "$(groups_of "$k")" = "$g0" ] || return 1; done
}
# dump_state K FILE: node K's state for the fault-injection checker, from one
# dump: "state TEXT", "invariants hold|broken" and the members; "unreachable"
# when the daemon does not answer.
dump_state() {
  local json
  json=$(status_json "$1" --groups 2>/dev/null) || true
  case $json in *'"invariants"'*) ;; *) echo unreachable >"$2"; return ;; esac
  {
    echo "state $(printf '%s\n' "$json" | groups_in)"
    if printf '%s\n' "$json" | grep -q '"invariants":"hold"'; then echo "invariants hold"; else echo "invariants broken"; fi
    printf '%s\n' "$json" | members_in
  } >"$2"
}

# ---- An installed unit run as systemd would run it (run_unit.sh), on a node
# of the harness. The caller sets UNIT, the unit's installed path; the unit
# and the files it names are taken from ROOT, a scratch install of a built
# tree (unit_install), or else from what is installed.
RUN_UNIT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/run_unit.sh
ROOT=
unit_install() { ROOT=$WORK/stage; DESTDIR=$ROOT cmake --install "$1" >/dev/null; }

# unit_dropin NAME ENV [SETTINGS]: what an operator adds for the daemon NAME,
# as a drop-in (WORK/NAME.dropin): the environment file ENV, the run
# directory WORK/NAME.run (made here) as the only one it may write, and
# SETTINGS, more lines.
unit_dropin() {
  local name=$1 env=$2 extra=${3:-}
  mkdir -m 1777 "$WORK/$name.run"
  printf '[Service]\nEnvironmentFile=%s\nReadWritePaths=\nReadWritePaths=%s\n%s\n' \
    "$env" "$WORK/$name.run" "$extra" >"$WORK/$name.dropin"
}

# peer_key K: node K's copy of the daemons' key, which a unit is told with
# --peer-key (the harness gives the node's other processes its home).
peer_key() {
  # shellcheck disable=SC2016  # expanded inside the node
  "$HARNESS" exec "$1" sh -c 'echo "$VCMS_HOME/vorcm/admin/peer.key"'
}

# unit_run K NAME SECS [ARGS...]: the unit with NAME's drop-in on node K in
# the foreground, stopped after SECS unless 0; its pid in WORK/NAME.pid, its
# log in WORK/NAME.log; ARGS go to run_unit.sh.
unit_run() {
  local k=$1 name=$2 secs=$3
  shift 3
  timeout "$secs" "$HARNESS" exec "$k" "$RUN_UNIT" --root "$ROOT" --pid-fd 3 "$@" "$ROOT$UNIT" \
    "$WORK/$name.dropin" 3>"$WORK/$name.pid" 2>>"$WORK/$name.log"
}
