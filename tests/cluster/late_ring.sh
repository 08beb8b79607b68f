#!/bin/bash
# The lost side's ring late: on five nodes, {A, E} = {0, 4} cut off from
# {1, 2, 3} while E's corosync restarts (killed LEAD s before the cut,
# started START s after it; a LEAD below 0 kills it after the cut:
# restart_during_split in lib.sh), seen by a raw
# client (cpg_probe -p, -v) on every node and in corosync's logs: when A
# and B lose the token, when E's link to A comes up, when the quorate side
# forms its ring, when A's corosync delivers its new ring, and what A's own
# multicasts and votequorum do in between. A measurement, not a test: it
# prints figures and checks nothing of them.
#   late_ring.sh HARNESS PROBE    (as root)
# LEADS ("-0.3 -0.1 0.1 0.2 0.3 0.5") and STARTS ("0 0.2 0.4 0.6 0.8 1"),
# in s, are tried in every pair, TRIES (3) times each (about 20 minutes);
# DELAYED=K delays node K's link by DELAY ("150 30": ms and jitter each
# way) throughout; KEEP_WORK=DIR keeps the probes' logs, corosync's and the
# rows.
set -eu

HARNESS=$1
PROBE=$2
LEADS=${LEADS:--0.3 -0.1 0.1 0.2 0.3 0.5}
STARTS=${STARTS:-0 0.2 0.4 0.6 0.8 1}
TRIES=${TRIES:-3}
DELAYED=${DELAYED:-}
DELAY=${DELAY:-150 30}
readonly A=0 B=1 E=4 OTHERS="1 2 3" N=5

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/pause_lib.sh"
ROWS=$WORK/rows

# The wall-clock times of the lines of node K's corosync log that match
# PATTERN, one a line (the log stamps local time to the millisecond, without
# the year: this year's).
log_times() {
  grep -E -- "$2" "$WORK/c/node$1/corosync.log" | cut -c1-19 | date -f - +%s.%N 2>/dev/null || true
}
# log_first K PATTERN T: the first of them at or after T (wall clock), on
# the monotonic clock, or nothing.
log_first() {
  local t
  t=$(log_times "$1" "$2" | awk -v t="$3" '$1 >= t - 0.001 { print; exit }')
  [ -z "$t" ] || to_mono "$t"
}

# rings_after K T0 T1: node K's first ring after T0 and its last up to T1,
# each "TIME COUNT" ("- -" for none), on one line.
rings_after() {
  awk -v t0="$2" -v t1="$3" '$2 == "ring" && $1 > t0 && $1 <= t1 {
      c = $4; sub(/count=/, "", c); if (first == "") first = $1 " " c; last = $1 " " c }
    END { print (first == "" ? "- -" : first), (last == "" ? "- -" : last) }' "$(plog "$1")"
}

# A's own messages and votequorum from CUT to its first ring after it
# (RING), in s after CUT or ms: "last_back unanswered delay lost
# try_again_max try_again_total call getinfo getinfo_q1_last getinfo_q0_first".
a_between() {
  awk -v cut="$1" -v ring="$2" '
    function val(f) { sub(/^[a-z_]+=/, "", f); return f + 0 }
    function at(t) { return t == "" ? "-" : sprintf("%.3f", t - cut) }
    $1 < cut - 2 { next }
    $2 == "send" && $1 < ring { sent[val($3)] = val($4); if ($1 >= cut && val($5) > call) call = val($5) }
    $2 == "own" {
      if ($1 < ring) last = $1
      if (val($4) >= cut && val($4) < ring && val($5) > delay) delay = val($5)
      if (val($3) in sent && $1 < ring) delete sent[val($3)]
      else if (val($3) in sent) { late[val($3)] = sent[val($3)]; delete sent[val($3)] }
    }
    $2 == "tryagain" && val($3) >= cut - 2 && val($3) < ring { ta = val($4); if (ta > tamax) tamax = ta; tatotal += ta }
    $2 == "getinfo" && val($3) >= cut && val($3) < ring {
      if (val($4) > gi) gi = val($4)
      if ($5 == "quorate=1") q1 = val($3); else if (q0 == "") q0 = val($3)
    }
    END {
      for (s in sent) { lost++; if (un == "" || sent[s] < un) un = sent[s] }
      for (s in late) if (un == "" || late[s] < un) un = late[s]
      printf "%s %s %.1f %d %.1f %.1f %.1f %.1f %s %s\n", at(last), at(un), delay / 1e3, lost, tamax / 1e3,
        tatotal / 1e3, call / 1e3, gi / 1e3, at(q1), at(q0)
    }' "$(plog "$A")"
}

# rel T CUT: T - CUT in s, or - for none.
rel() { [ -n "$1" ] && [ "$1" != - ] && awk -v t="$1" -v c="$2" 'BEGIN { printf "%.3f\n", t - c }' || echo -; }

try() {
  local lead=$1 start=$2 cut kill ready t1 ra rb first ta tb e_up qa fig a1 a1n a2 a2n
  settle 0 "$(for k in 0 1 2 3 4; do printf ' %s:5' "$k"; done)" >/dev/null
  restart_during_split "$A" "$E" "$OTHERS" "$lead" "$start"
  start_probe "$E"
  cut=$(to_mono "$SEQ_CUT") kill=$(to_mono "$SEQ_KILL") ready=$(to_mono "$SEQ_READY")
  # Both sides settled, or whatever came within a minute.
  wait_for 60 settled "$cut" " $A:2 $E:2 1:3 2:3 3:3" || echo "(not settled within 60 s)"
  t1=$(mono)
  ra=$(rings_after "$A" "$cut" "$t1")
  rb=$(rings_after "$B" "$cut" "$t1")
  first=$(awk -v k="$SEQ_KILL" -v c="$SEQ_CUT" 'BEGIN { print (k < c ? k : c) }')
  ta=$(log_first "$A" 'A processor failed' "$first")
  tb=$(log_first "$B" 'A processor failed' "$first")
  e_up=$(log_first "$A" "host: $((E + 1)) link: 0 is up" "$SEQ_START")
  qa=$(awk -v t="$cut" '$2 == "quorum" && $1 > t && $3 == "quorate=0" { print $1; exit }' "$(plog "$A")")
  read -r a1 a1n a2 a2n <<<"$ra"
  fig=$(a_between "$cut" "$([ "$a1" = - ] && echo "$t1" || echo "$a1")")
  echo "$lead $start $(rel "$kill" "$cut") $(rel "$ready" "$cut") $(rel "$ta" "$cut") $(rel "$tb" "$cut")" \
    "$(rel "$e_up" "$cut") $(rel "${rb%% *}" "$cut") $(rel "$a1" "$cut") $a1n $(rel "$a2" "$cut") $a2n" \
    "$(rel "$qa" "$cut") $fig" >>"$ROWS"
  tail -n 1 "$ROWS"
  "$HARNESS" heal
}

cluster_up "$N" "$WORK/c"
export VORCM_CLUSTER_DIR=$WORK/c
# shellcheck disable=SC2086  # DELAY is two numbers
[ -z "$DELAYED" ] || "$HARNESS" delay "$DELAYED" $DELAY
for ((k = 0; k < N; k++)); do start_probe "$k"; done
OFFSET=$(clock_offset)
echo "columns, s after the cut (ms for delay, try_again, call, getinfo):"
COLUMNS="lead start kill e_ready token_A token_B e_link_up_at_A ring_BCD ringA_first size ringA_last size quorate0_A"
COLUMNS+=" A_last_back A_unanswered A_delay A_lost A_try_again_max A_try_again_total A_call A_getinfo A_getinfo_q1_last A_getinfo_q0_first"
echo "$COLUMNS"
for lead in $LEADS; do
  for start in $STARTS; do
    for ((i = 1; i <= TRIES; i++)); do try "$lead" "$start"; done
  done
done
# Kept with KEEP_WORK; the cluster's own folder goes with it.
for ((k = 0; k < N; k++)); do cp "$WORK/c/node$k/corosync.log" "$WORK/corosync$k.log"; done

echo
echo "A's first ring after the cut, s: median/max per lead and start, then over all tries"
awk '{ print $1, $2, $9 }' "$ROWS" | summarize /dev/stdin 2
awk '{ print "all", $9 }' "$ROWS" | summarize /dev/stdin 1
echo "sorted: $(awk '{ print $9 }' "$ROWS" | sort -g | paste -sd ' ' -)"
echo "A's first ring less the quorate side's, s, sorted: $(awk '{ printf "%.3f\n", $9 - $8 }' "$ROWS" | sort -g | paste -sd ' ' -)"
echo
echo "Every column, median/max over all tries (kill .. quorate0_A, then A's figures):"
awk '{ $1 = "all"; $2 = ""; print }' "$ROWS" | awk '{ $1 = $1; print }' | summarize /dev/stdin 1
