# Cases each on a cluster of its own (sourced by bash after lib.sh). The
# caller sets VORCMD and GRACE_MS, defines case_1, case_2... and ends with
# run_cases. Node K's daemon of case CASE logs to WORK/cCASE.vorcmdK.log,
# its pid in WORK/cCASE.vorcmdK.pid.

# cluster N [HARNESS-OPTION...]: N nodes for case CASE (C, and the token and
# detection in seconds: TOKEN_S, DETECT_S), each with its vorcm.conf.
cluster() {
  local n=$1 k nodes=""
  shift
  C=$WORK/c$CASE
  cluster_up "$n" "$C" "$@"
  export VORCM_CLUSTER_DIR=$C
  TOKEN_S=$(awk '$1 == "token:" { print $2 / 1000 }' "$C/node0/corosync.conf")
  DETECT_S=$(awk -v t="$TOKEN_S" 'BEGIN { print t * 2.2 }')
  for ((k = 0; k < n; k++)); do nodes+="${nodes:+ }vorcm-node$k"; done
  for ((k = 0; k < n; k++)); do
    mkdir -p "$(rundir "$k")"
    printf 'ClusterName=vorcmtest\nPublicNodeNames=%s\nHostName=vorcm-node%s\n' "$nodes" "$k" \
      >"$WORK/vorcm$k.conf"
  done
}
vorcmd_log() { echo "$WORK/c$CASE.vorcmd$1.log"; }
vorcmd_pid() { cat "$WORK/c$CASE.vorcmd$1.pid"; }
# start_vorcmd K [VORCMD-OPTION...]: node K's daemon, in the background.
start_vorcmd() {
  local k=$1
  shift
  "$HARNESS" exec "$k" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$WORK/c$CASE.vorcmd$k.pid" \
    "$VORCMD" --backend corosync --config "$WORK/vorcm$k.conf" --rundir "$(rundir "$k")" \
    --grace-ms "$GRACE_MS" --foreground --verbose "$@" 2>>"$(vorcmd_log "$k")" &
  BGPIDS+=($!)
}
# daemons N: one on each of nodes 0 to N - 1, serving.
daemons() {
  local k
  for ((k = 0; k < $1; k++)); do start_vorcmd "$k"; done
  for ((k = 0; k < $1; k++)); do
    wait_for 20 ctl "$k" status >/dev/null 2>&1 ||
      fail "node $k: vorcmd does not come up quorate: $(tail -5 "$(vorcmd_log "$k")")"
  done
}

# run_cases CASE...: each case in a subshell of its own, its cluster taken
# down after it; every case runs, and the failed ones are named at the end.
run_cases() {
  local failed="" rc
  for CASE in "$@"; do
    declare -F "case_$CASE" >/dev/null || fail "no case $CASE"
    CLUSTERS+=("$WORK/c$CASE")
    rc=0
    ("case_$CASE") || rc=$?
    [ "$rc" != 77 ] || exit 77
    [ "$rc" = 0 ] || failed+=" $CASE"
    "$HARNESS" down "$WORK/c$CASE" >/dev/null 2>&1 || true
  done
  [ -z "$failed" ] || fail "the cases that failed:$failed"
  note "passed"
}
