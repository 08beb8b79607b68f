#!/bin/bash
# Many groups on the three-node harness, in one run; as root.
#   bench/groups.sh HARNESS CPG_PROBE BUILD
# 1. Registering: members on nodes 1 and 2 (REGISTRARS processes, half on
#    each, started together) register into groups of their own, one member
#    each, in steps up to each of COUNTS groups in all (default 25000 50000
#    100000 1000000). The time per group of each step, from its first
#    registration to its last, must stay flat as the state grows (goal: the
#    last step's at most 1.25 times the first's).
# 2. Restarting: node 0's daemon, stopped and started again into the state
#    the others hold after each step, from its start to its first answered
#    `vorcmctl info`, against the same restart into an empty state (goals:
#    under 0.5 s into 100 000 groups, under 1 s into 1 000 000). Medians of
#    RESTARTS each. The time beyond the empty restart must grow as the
#    state does: the last count's against that of the count a tenth of it,
#    where COUNTS has one (goal: at most 10 times for 10 times the groups).
set -eu
HARNESS=$1 PROBE=$2 BUILD=$3
COUNTS=${COUNTS:-25000 50000 100000 1000000}
REGISTRARS=${REGISTRARS:-16}
RESTARTS=${RESTARTS:-3}
. "$(dirname "$0")/cluster_lib.sh"

# Node 0's daemon, stopped once the others have seen it go and started
# again; prints the time from its start to its first answered info, in ms.
restart0() {
  local pid
  pid=$(pid_of vorcmd0)
  kill "$pid"
  for k in 1 2; do wait_until 20 has vorcmd$k "node 0 (pid $pid) is down" err; done
  start_vorcmd 0 restarted
  until "$VORCMCTL" --rundir "$WORK/run0" info >/dev/null 2>&1; do
    ! gone vorcmd0 || die "node 0's vorcmd ended: $(tail -n 3 "$WORK/vorcmd0.err")"
  done
  ms "$(awk '{ print $1 }' "$WORK/vorcmd0.start")" "$(now)"
}
restarts() {  # restarts GROUPS: RESTARTS restarts into a state of that many groups
  local i
  for ((i = 0; i < RESTARTS; i++)); do
    restart0 >>"$WORK/restart$1.ms"
    has vorcmd0 "the state of the view: $1 groups" err || die "node 0 restarted into another state than $1 groups"
  done
}

registered() { has "$1" registered || { gone "$1" && die "$1: $(cat "$WORK/$1.err")"; }; }

start_cluster 3 --max-memberships-per-process 0
restarts 0
held=0 step=0
for total in $COUNTS; do
  step=$((step + 1))
  for ((r = 0; r < REGISTRARS; r++)); do
    run_in $((1 + r % 2)) reg$step.$r "$MEMBER" register "$WORK/run$((1 + r % 2))" "s$step.r$r." \
      $(((total - held) / REGISTRARS + (r < (total - held) % REGISTRARS)))
  done
  for ((r = 0; r < REGISTRARS; r++)); do wait_until 30 has reg$step.$r ready; done
  for ((r = 0; r < REGISTRARS; r++)); do kill -USR1 "$(pid_of reg$step.$r)"; done
  for ((r = 0; r < REGISTRARS; r++)); do wait_until 600 registered reg$step.$r; done
  # From the first registration of the step to its last.
  cat "$WORK"/reg$step.*.out | awk -v n="$((total - held))" '
    $2 == "start" && (first == "" || $1 < first) { first = $1 }
    $2 == "registered" && $1 > last { last = $1 }
    END { printf "%.3f %.2f\n", last - first, (last - first) * 1e6 / n }' >"$WORK/step$total"
  held=$total
  restarts "$total"
done

first=
for total in $COUNTS; do
  read -r secs us <"$WORK/step$total"
  first=${first:-$us}
  printf 'registering up to %d groups: %.2f s for the step, %.1f us per group\n' "$total" "$secs" "$us"
done
awk -v a="$us" -v b="$first" 'BEGIN { printf "  ratio last step / first step per group = %.2f (goal <= 1.25)\n", a / b }'
base=$(median <"$WORK/restart0.ms")
printf 'restart of node 0 to its first answered info (median of %d): empty state %.1f ms (%s)\n' \
  "$RESTARTS" "$base" "$(spread <"$WORK/restart0.ms")"
tenth=
for total in $COUNTS; do
  t=$(median <"$WORK/restart$total.ms")
  printf '  into %d groups %.1f ms (%s), %.1f ms more than empty\n' "$total" "$t" \
    "$(spread <"$WORK/restart$total.ms")" "$(awk -v a="$t" -v b="$base" 'BEGIN { print a - b }')"
  last=$t
done
for count in $COUNTS; do [ $((count * 10)) -ne "$total" ] || tenth=$count; done
if [ -n "$tenth" ]; then
  awk -v a="$last" -v b="$(median <"$WORK/restart$tenth.ms")" -v e="$base" -v n="$total" -v m="$tenth" \
    'BEGIN { printf "  ratio into %d / into %d groups, of the time more than empty = %.2f (goal <= 10)\n", n, m, (a - e) / (b - e) }'
fi
printf '  goals: under 500 ms into 100000 groups, under 1000 ms into 1000000\n'
