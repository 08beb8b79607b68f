#!/bin/bash
# The installed cluster unit on three nodes of the harness: each node's daemon
# starts with vorcmd-cluster.service's own command line and environment file
# (the node's options come from a drop-in, as an operator's would) under the
# unit's sandbox as run_unit.sh builds it, and the three serve one cluster. A
# sandbox that cuts the daemon off from corosync is seen to fail, and node 0's
# daemon is traced to check that it needs no system call and no address
# family that the unit's filters refuse.
#   test_service.sh HARNESS UNIT VORCMCTL [BUILD_DIR]
# UNIT and VORCMCTL are the installed paths. With BUILD_DIR the test installs
# that tree into a scratch DESTDIR and runs it from there; without, it runs
# what is installed (the package). Exits 77 (skip) without root, corosync,
# strace or systemd-analyze; VORCM_REQUIRE_CLUSTER=1 makes that a failure.
set -eu

HARNESS=$1
UNIT=$2
TOOL=$3
BUILD=${4:-}
NODES="vorcm-node0 vorcm-node1 vorcm-node2"
SOCKET=VorbexCMSocketK2

. "$(dirname "$0")/lib.sh"
need_tools strace systemd-analyze setpriv

[ -z "$BUILD" ] || unit_install "$BUILD"
[ -f "$ROOT$UNIT" ] || fail "no unit at $ROOT$UNIT"
VORCMCTL=$ROOT$TOOL
# Members run as nobody, who must reach the tool and the run directories.
chmod 711 "$WORK"

C=$WORK/c
cluster_up 3 "$C"
export VORCM_CLUSTER_DIR=$C

# Node K's configuration, and the environment file and drop-in that give the
# daemon its options and move its run directory, as an operator would: EXTRA
# is more settings.
configure() {
  local k=$1 name=$2 extra=${3:-}
  printf 'ClusterName=vorcmtest\nPublicNodeNames=%s\nHostName=vorcm-node%s\n' "$NODES" "$k" \
    >"$WORK/$name.conf"
  printf 'VORCMD_OPTIONS="--config %s --rundir %s --verbose --group-users nobody"\n' "$WORK/$name.conf" "$WORK/$name.run" \
    >"$WORK/$name.env"
  unit_dropin "$name" "$WORK/$name.env" "$extra"
}
rundir() { echo "$WORK/vorcmd$1.run"; }

note "a sandbox that cuts the daemon off from corosync's IPC fails"
while IFS='|' read -r what setting; do
  configure 0 bad "$setting"
  rm -f "$WORK/bad.log"
  rc=0
  unit_run 0 bad 30 || rc=$?
  [ "$rc" = 1 ] || fail "$what: status $rc: $(cat "$WORK/bad.log")"
  grep -q "cannot reach corosync" "$WORK/bad.log" || fail "$what: $(cat "$WORK/bad.log")"
  rm -rf "$WORK/bad.run"
done <<'CASES'
corosync's abstract sockets are in the host's network namespace|PrivateNetwork=yes
its rings in /dev/shm are written by the client too|ReadOnlyPaths=/dev/shm
CASES

for k in 0 1 2; do
  configure "$k" "vorcmd$k"
  if [ "$k" = 0 ]; then
    unit_run 0 vorcmd0 0 --trace-fd 4 4>"$WORK/trace0" &
    job0=$!
  else
    unit_run "$k" "vorcmd$k" 0 &
  fi
  BGPIDS+=($!)
done
for k in 0 1 2; do
  wait_for 20 test -S "$(rundir "$k")/$SOCKET" ||
    fail "node $k: the daemon does not serve: $(tail -5 "$WORK/vorcmd$k.log")"
done

note "each daemon runs in the unit's sandbox"
for k in 0 1 2; do
  pid=$(cat "$WORK/vorcmd$k.pid")
  status=$(cat "/proc/$pid/status")
  # CAP_DAC_OVERRIDE and CAP_KILL alone: the members' pipes belong to them,
  # and so do the processes the fence kills.
  for want in $'CapBnd:\t0000000000000022' $'CapEff:\t0000000000000022' $'CapAmb:\t0000000000000000' \
    $'NoNewPrivs:\t1'; do
    grep -qxF "$want" <<<"$status" || fail "node $k: no '$want' in /proc/$pid/status"
  done
  awk '$5 == "/" { split($6, o, ","); if (o[1] == "ro") ro = 1 } END { exit !ro }' "/proc/$pid/mountinfo" ||
    fail "node $k: / is writable for the daemon"
  [ "$(readlink "/proc/$pid/ns/ipc")" != "$(readlink /proc/self/ns/ipc)" ] ||
    fail "node $k: the daemon shares the IPC namespace"
done

note "the three serve one quorate cluster on corosync"
for k in 0 1 2; do
  wait_for 20 ctl "$k" status >/dev/null 2>&1 || fail "node $k: not up and quorate: $(ctl "$k" status 2>&1)"
  ctl "$k" status | grep -q '^backend corosync' || fail "node $k: $(ctl "$k" status)"
  [ "$(ctl "$k" --json status | grep -o '"state":"up"' | wc -l)" = 3 ] ||
    fail "node $k does not see three nodes up: $(ctl "$k" --json status)"
done

note "a member of another user on node 0 hears of a join on node 1; node 2 sees both"
as_nobody() { local k=$1; shift; "$HARNESS" exec "$k" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$VORCMCTL" --rundir "$(rundir "$k")" "$@"; }
as_nobody 0 --json join demo --member 1 --public hello --watch >"$WORK/a.out" 2>&1 &
BGPIDS+=($!)
wait_for 20 grep -q '"members":\[1\]' "$WORK/a.out" || fail "node 0's member did not join: $(cat "$WORK/a.out")"
as_nobody 1 --json join demo --member 2 --watch >"$WORK/b.out" 2>&1 &
BGPIDS+=($!)
wait_for 20 grep -q '"members":\[1,2\]' "$WORK/a.out" ||
  fail "node 0's member did not hear of the join on node 1: $(cat "$WORK/a.out")"
members_on_2() { ctl 2 --json group demo | grep -q '"member":1,.*"member":2'; }
wait_for 20 members_on_2 || fail "node 2: $(ctl 2 --json group demo)"

note "SIGTERM stops node 0's daemon, which removes its socket"
pid0=$(cat "$WORK/vorcmd0.pid")
kill -TERM "$pid0"
rc=0
wait "$job0" || rc=$?
[ "$rc" = 0 ] || fail "node 0's daemon ended with status $rc: $(tail -5 "$WORK/vorcmd0.log")"
[ ! -e "$(rundir 0)/$SOCKET" ] || fail "node 0's socket is left"
# The tracer's output goes through a pipe that may still hold its end.
wait_for 10 grep -q "^$pid0  *+++ exited with 0 +++" "$WORK/trace0" || fail "the trace has no end"

note "node 0's daemon made no system call and used no address family that the unit refuses"
# The groups a filter names, with the groups in them, as system calls.
expand() {
  local item inside
  for item in "$@"; do
    case $item in
      @*)
        read -ra inside <<<"$(systemd-analyze syscall-filter "$item" | awk 'NR > 1 && NF && $1 !~ /^#/ { print $1 }' | tr '\n' ' ')"
        expand "${inside[@]}"
        ;;
      *) echo "$item" ;;
    esac
  done
}
allow=() deny=()
while IFS= read -r filter; do
  case $filter in
    ~*) read -ra items <<<"${filter#\~}"; deny+=("${items[@]}") ;;
    *) read -ra items <<<"$filter"; allow+=("${items[@]}") ;;
  esac
done < <(sed -n 's/^SystemCallFilter=//p' "$ROOT$UNIT")
[ ${#allow[@]} -gt 0 ] || fail "the unit has no allow list of system calls"
comm -23 <(expand "${allow[@]}" | sort -u) <(expand "${deny[@]}" | sort -u) >"$WORK/allowed"
daemon=$ROOT$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$ROOT$UNIT")
# From the daemon's exec on: under systemd the filters are in place by then.
awk -v exec="execve(\"$daemon\"" 'index($0, exec) && / = 0$/ { on = 1 } on' "$WORK/trace0" >"$WORK/trace0.daemon"
[ -s "$WORK/trace0.daemon" ] || fail "no exec of $daemon in the trace"
sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$WORK/trace0.daemon" | sort -u >"$WORK/used"
refused=$(comm -23 "$WORK/used" "$WORK/allowed" | tr '\n' ' ')
[ -z "$refused" ] || fail "the daemon calls what SystemCallFilter= refuses: $refused"
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$ROOT$UNIT")
while read -r family; do
  [[ " $families " == *" $family "* ]] || fail "the daemon opens an $family socket; the unit allows $families"
done < <(grep -o 'socket\(pair\)\{0,1\}(AF_[A-Z0-9]*' "$WORK/trace0.daemon" | sed 's/.*(//' | sort -u)
echo "the daemon made $(wc -l <"$WORK/used") kinds of system call, all allowed"
echo "PASS"
