#!/bin/bash
# The guide for three machines, vorcm-cluster(7), followed on three nodes of
# the harness with its files taken from the page itself, so that the two
# cannot drift apart: its corosync.conf runs the cluster, its nftables rules
# are each node's firewall, and its vorcm.conf and /etc/default/vorcmd
# configure each node's daemon, which runs with the installed unit's command
# line and environment file as test_service.sh runs it. Then what the guide
# says to check, what a watching member gets when its daemon dies, and the
# daemon started again as an upgrade within one version starts it. Copying
# files and the key between machines is left out: the harness makes the key.
#   test_guide.sh HARNESS PAGE UNIT VORCMCTL [BUILD_DIR]
# UNIT and VORCMCTL are installed paths; BUILD_DIR is installed into a
# scratch DESTDIR first, as test_service.sh does. Exits 77 (skip) without
# root or corosync; VORCM_REQUIRE_CLUSTER=1 makes that a failure.
set -eu

HARNESS=$1
PAGE=$2
UNIT=$3
TOOL=$4
BUILD=${5:-}
SOCKET=VorbexCMSocketK2
# What a loaded machine may add to a bound that follows from the settings.
SLACK_S=1

. "$(dirname "$0")/lib.sh"
need_tools setpriv nft
[ -z "$BUILD" ] || unit_install "$BUILD"
[ -f "$ROOT$UNIT" ] || fail "no unit at $ROOT$UNIT"
VORCMCTL=$ROOT$TOOL
rundir() { echo "$WORK/vorcmd$1.run"; }

# guide_file FILE: the example of the page whose comment line names FILE
# ("# FILE", then a space or a comma or nothing), as an operator would
# type it; fails unless exactly one example names it.
guide_file() {
  awk -v file="$1" '
    function plain(s) {
      gsub(/\\-/, "-", s); gsub(/\\\(aq/, "\047", s); gsub(/\\\(dq/, "\"", s); gsub(/\\&/, "", s)
      return s
    }
    $0 == ".EX" { inside = 1; n = 0; named = 0; next }
    $0 == ".EE" {
      if (named) { found++; for (i = 1; i <= n; i++) print text[i] }
      inside = 0
      next
    }
    inside {
      text[++n] = plain($0)
      if (text[n] == "# " file || index(text[n], "# " file " ") == 1 || index(text[n], "# " file ",") == 1)
        named = 1
    }
    END { exit found != 1 }' "$PAGE"
}
for f in corosync:/etc/corosync/corosync.conf nftables:/etc/nftables.conf vorcm:/etc/vorcm/admin/vorcm.conf \
  default:/etc/default/vorcmd; do
  guide_file "${f#*:}" >"$WORK/${f%%:*}.guide" || fail "the guide has no one example of ${f#*:}"
  # shellcheck disable=SC1003  # a backslash, no escape
  ! grep -qF '\' "$WORK/${f%%:*}.guide" || fail "an escape the test does not read in ${f#*:}"
done

note "the guide's corosync.conf runs the cluster"
mapfile -t NAMES < <(awk '$1 == "name:" { print $2 }' "$WORK/corosync.guide")
mapfile -t ADDRS < <(awk '$1 == "ring0_addr:" { print $2 }' "$WORK/corosync.guide")
if [ ${#NAMES[@]} != 3 ] || [ ${#ADDRS[@]} != 3 ]; then fail "the guide's nodelist: ${NAMES[*]} / ${ADDRS[*]}"; fi
C=$WORK/c
cluster_up 3 "$C" --corosync-conf "$WORK/corosync.guide"
export VORCM_CLUSTER_DIR=$C
# The harness's address of each of the guide's machines, in the nodelist's order.
mapfile -t OURS < <(awk '$1 == "ring0_addr:" { print $2 }' "$C/node0/corosync.conf")

note "the guide's steps in the page's order: its key is made before corosync -t checks the files"
# Each command of the page's examples in turn, as far as the test carries
# them out: the key goes where the page's corosync.conf names it, here in
# WORK, and the check runs on node 0 with the harness's address for alpha.
sed -e "s|^\( *keyfile:\).*|\1 $WORK/guide.authkey|" -e "s/\b${ADDRS[0]//./\\.}\b/${OURS[0]}/g" \
  "$WORK/corosync.guide" >"$WORK/corosync.check"
checked=0
while IFS= read -r line; do
  case $line in
    corosync-keygen*) corosync-keygen -k "$WORK/guide.authkey" >/dev/null 2>&1 || fail "corosync-keygen fails" ;;
    "corosync -t")
      "$HARNESS" exec 0 corosync -c "$WORK/corosync.check" -t >"$WORK/check.out" 2>&1 ||
        fail "the guide's corosync -t fails where the page runs it: $(cat "$WORK/check.out")"
      checked=1
      ;;
  esac
done < <(awk '$0 == ".EX" { inside = 1; next } $0 == ".EE" { inside = 0 } inside { gsub(/\\-/, "-"); print }' "$PAGE")
[ "$checked" = 1 ] || fail "the guide never runs corosync -t"

note "the guide's firewall is in force on every node, and the ring forms through it"
refused() { "$HARNESS" exec 1 timeout 2 bash -c "exec 3<>/dev/tcp/${OURS[0]}/7" 2>/dev/null; }
rc=0
refused || rc=$?
[ "$rc" = 1 ] || fail "without the firewall node 0's closed port does not refuse at once: status $rc"
map=()
for i in 0 1 2; do map+=(-e "s/\\b${ADDRS[$i]//./\\.}\\b/${OURS[$i]}/g"); done
sed "${map[@]}" "$WORK/nftables.guide" >"$WORK/nftables.conf"
for k in 0 1 2; do
  "$HARNESS" exec "$k" nft -f "$WORK/nftables.conf" || fail "node $k: nft refuses the guide's rules"
done
rc=0
refused || rc=$?
[ "$rc" = 124 ] || fail "the firewall lets through what it does not accept: status $rc"
pids=()
for k in 0 1 2; do pids+=("$("$HARNESS" exec "$k" cat /run/corosync.pid)"); done
kill -KILL "${pids[@]}"
gone() { local pid; for pid in "$@"; do ! kill -0 "$pid" 2>/dev/null || return 1; done; }
wait_for 10 gone "${pids[@]}" || fail "the nodes' corosyncs do not end"
for k in 0 1 2; do "$HARNESS" start "$k" || fail "node $k: corosync does not start again"; done
for k in 0 1 2; do
  "$HARNESS" wait-ring "$k" 3 20 || fail "node $k: no ring of three behind the guide's firewall"
done

note "each node's daemon runs with the guide's vorcm.conf and options under the installed unit"
[ "$(sed -n 's/^PublicNodeNames=//p' "$WORK/vorcm.guide")" = "${NAMES[*]}" ] ||
  fail "the guide's PublicNodeNames is not its nodelist: $(cat "$WORK/vorcm.guide")"
CLUSTER=$(sed -n 's/^ClusterName=//p' "$WORK/vorcm.guide")
grep -q '^VORCMD_OPTIONS=".*"$' "$WORK/default.guide" || fail "the guide's options: $(cat "$WORK/default.guide")"
GRACE_MS=$(sed -n 's/^VORCMD_OPTIONS=".*--grace-ms \([0-9]*\).*/\1/p' "$WORK/default.guide")
GRACE_MS=${GRACE_MS:-2000}
for k in 0 1 2; do
  sed "s/^HostName=.*/HostName=${NAMES[$k]}/" "$WORK/vorcm.guide" >"$WORK/vorcmd$k.conf"
  # The file as the guide has it, with what the harness's nodes need besides.
  sed "s|^VORCMD_OPTIONS=\"\(.*\)\"$|VORCMD_OPTIONS=\"\1 --config $WORK/vorcmd$k.conf --rundir $(rundir "$k") --peer-key $(peer_key "$k")\"|" \
    "$WORK/default.guide" >"$WORK/vorcmd$k.env"
  unit_dropin "vorcmd$k" "$WORK/vorcmd$k.env"
  unit_run "$k" "vorcmd$k" 0 &
  BGPIDS+=($!)
done
for k in 0 1 2; do
  wait_for 20 test -S "$(rundir "$k")/$SOCKET" ||
    fail "node $k: the daemon does not serve: $(tail -5 "$WORK/vorcmd$k.log")"
done

note "what the guide says to check"
for k in 0 1 2; do
  "$HARNESS" exec "$k" corosync-quorumtool -s | grep -q '^Quorate: *Yes' || fail "node $k: corosync is not quorate"
  wait_for 20 ctl "$k" status >/dev/null 2>&1 || fail "node $k: status exits non-zero: $(ctl "$k" status 2>&1)"
  ctl "$k" status | grep -q "^backend corosync, cluster $CLUSTER, this node $k (${NAMES[$k]}, nodeid $((k + 1))): up; quorate" ||
    fail "node $k: $(ctl "$k" status)"
  nodes_are "$k" "0:${NAMES[0]} 1:${NAMES[1]} 2:${NAMES[2]}" || fail "node $k lists $(nodes_of "$k")"
  grep -q "joined group vorcmd-$CLUSTER as node $k (${NAMES[$k]}, nodeid $((k + 1))), speaking version [0-9]* of the daemons' messages" \
    "$WORK/vorcmd$k.log" || fail "node $k does not name its version: $(cat "$WORK/vorcmd$k.log")"
done

note "a member whose daemon dies gets an error and ends with status 1; the others take over at the takeover time"
"$HARNESS" exec 2 "$VORCMCTL" --rundir "$(rundir 2)" join guide --member 2 --watch >"$WORK/m2.out" 2>&1 &
m2=$!
BGPIDS+=("$m2")
member 0 m0 guide --member 0
wait_for 10 map_is m0 0,2 || fail "node 0's member does not see node 2's: $(cat "$WORK/m0.out")"
t_kill=$(date +%s.%N)
kill -KILL "$(cat "$WORK/vorcmd2.pid")"
rc=0
wait "$m2" || rc=$?
[ "$rc" = 1 ] || fail "node 2's member ended with status $rc: $(cat "$WORK/m2.out")"
for said in "vorcmctl: watch failed: the connection to the daemon broke before its answer (did vorcmd stop or restart?)" \
  'CMGroupGetList (category 12, location "2"): RPC failed status(1)'; do
  grep -qF "$said" "$WORK/m2.out" || fail "node 2's member does not say '$said': $(cat "$WORK/m2.out")"
done
wait_for $((GRACE_MS / 1000 + 7)) map_is m0 0 || fail "node 0's member keeps node 2's: $(cat "$WORK/m0.out")"
t_map=$(date -d "$(tail -n 1 "$WORK/m0.out" | sed -n 's/.*"time":"\([^"]*\)".*/\1/p')" +%s.%N)
# Not before the takeover by the dead daemon's values after its leave, its
# grace and the default safety margin (the time stamp is cut to
# milliseconds); the death itself is seen at once.
awk -v d="$(awk -v a="$t_kill" -v b="$t_map" 'BEGIN { print b - a }')" -v t="$(takeover_end_s "$(sum "$GRACE_MS"e-3)")" \
  -v s="$SLACK_S" 'BEGIN { printf "the survivors take over %.3f s after the kill (takeover %.3f s)\n", d, t
           exit !(d >= t - 0.001 && d <= t + s) }' ||
  fail "node 0's member took over outside the takeover time"
rc=0
ctl 2 status >/dev/null 2>&1 || rc=$?
[ "$rc" = 3 ] || fail "status with node 2's daemon dead exits $rc"

note "the daemon started again takes the cluster's state and has no members of its own"
unit_run 2 vorcmd2 0 &
BGPIDS+=($!)
wait_for 20 ctl 2 status >/dev/null 2>&1 || fail "node 2: not back: $(tail -5 "$WORK/vorcmd2.log")"
ctl 2 --json group guide | grep -q '"members":\[{"member":0,[^]]*\]}$' || fail "node 2's group: $(ctl 2 --json group guide)"
same_state 3 || fail "node 2's state differs: $(groups_of 2) / $(groups_of 0)"

echo "PASS"
