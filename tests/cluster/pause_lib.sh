# What the measurements of corosync's pauses share (sourced by bash after
# lib.sh): a cpg_probe on each node that multicasts every PERIOD_MS and
# times votequorum_getinfo as often, waits for a settled ring, and the
# figures of a probe's log over a window of time. The caller sets HARNESS
# and PROBE. Times are CLOCK_MONOTONIC seconds, the probes' clock.

PERIOD_MS=${PERIOD_MS:-10}
QUIET_S=${QUIET_S:-3}   # no ring change for this long: the cluster has settled
PAUSE_GROUP=vorcm-pauses

mono() { "$PROBE" -T | awk '{ print $1 }'; }
# The wall clock less the monotonic one, for corosync's log and EPOCHREALTIME.
clock_offset() { "$PROBE" -T | sed -n 's/^\([0-9.]*\) now real=\([0-9.]*\)$/\1 \2/p' | awk '{ printf "%.6f\n", $2 - $1 }'; }
# to_mono T: a wall-clock time on the monotonic clock.
to_mono() { awk -v t="$1" -v o="$OFFSET" 'BEGIN { printf "%.6f\n", t - o }'; }
plog() { echo "$WORK/probe$1.log"; }

# A probe on node K, appending to its log; it ends when its corosync does.
start_probe() {
  "$HARNESS" exec "$1" "$PROBE" -g "$PAUSE_GROUP" -p "$PERIOD_MS" -v "$PERIOD_MS" -q >>"$(plog "$1")" 2>&1 </dev/null &
  BGPIDS+=($!)
}

# The time and size of node K's last ring, "T COUNT".
last_ring() { awk '$2 == "ring" { t = $1; c = $4 } END { sub(/count=/, "", c); print t, c }' "$(plog "$1")"; }
# settled T0 "K:SIZE...": every node K's last ring came after T0, has SIZE
# members, and none came for QUIET_S; and K's probe has its own messages
# back (a killed node's probe, gone with its corosync, has not).
settled() {
  local t0=$1 now ks k size t c
  now=$(mono)
  for ks in $2; do
    k=${ks%:*} size=${ks#*:}
    read -r t c < <(last_ring "$k")
    [ "$c" = "$size" ] || return 1
    awk -v t="$t" -v t0="$t0" -v now="$now" -v q="$QUIET_S" 'BEGIN { exit !(t > t0 && now - t >= q) }' || return 1
    awk -v now="$now" '$2 == "own" { last = $1 } END { exit !(last != "" && now - last < 0.5) }' "$(plog "$k")" ||
      return 1
  done
}
# settle T0 "K:SIZE..." [SECS]: waits for settled; the time it is.
settle() {
  wait_for "${3:-90}" settled "$1" "$2" || fail "no settled ring ($2) after $1 within ${3:-90} s"
  mono
}

# window_figures K T0 T1: node K's probe from T0 to T1, in ms: "delay gap
# lost call try_again_max try_again_total getinfo_max", the longest time
# from a send to its own delivery, the longest time without one (from T0 or
# the probe's start), the sends up to a second before T1 that never came
# back, the longest cpg_mcast_joined call, the longest and the total
# CS_ERR_TRY_AGAIN, and the longest votequorum_getinfo call.
window_figures() {
  awk -v t0="$2" -v t1="$3" '
    function val(f) { sub(/^[a-z_]+=/, "", f); return f + 0 }
    $1 < t0 || $1 > t1 { next }
    $2 == "local" { pid = val($4); last = $1 }
    $2 == "send" {
      if ($1 <= t1 - 1) pending[pid ":" val($3)] = 1
      if (val($5) > call) call = val($5)
    }
    $2 == "own" {
      delete pending[pid ":" val($3)]
      if (val($5) > delay) delay = val($5)
      from = last == "" ? t0 : last
      if ($1 - from > gap) gap = $1 - from
      last = $1
    }
    $2 == "tryagain" { ta = val($4); if (ta > tamax) tamax = ta; tatotal += ta }
    $2 == "getinfo" && val($4) > gi { gi = val($4) }
    END {
      for (k in pending) lost++
      printf "%.1f %.1f %d %.1f %.1f %.1f %.1f\n", delay / 1e3, gap * 1e3, lost, call / 1e3, tamax / 1e3, tatotal / 1e3, gi / 1e3
    }' "$(plog "$1")"
}

# summarize ROWS KEYS: rows of KEYS key columns, then figures; one line per
# key: each figure's median and maximum as "median/max" ("-" for none), with
# "(k -)" when k of the rows had none.
summarize() {
  sort -k1,"$2" "$1" | awk -v nk="$2" '
    function flush(   i, j, n, m, out, v, tmp) {
      if (key == "") return
      out = key " |"
      for (j = nk + 1; j <= nf; j++) {
        n = 0
        for (i = 1; i <= rows; i++) if (col[i, j] != "-") v[++n] = col[i, j] + 0
        for (i = 2; i <= n; i++) { tmp = v[i]; for (m = i - 1; m >= 1 && v[m] > tmp; m--) v[m + 1] = v[m]; v[m + 1] = tmp }
        out = out " " (n ? v[int((n + 1) / 2)] "/" v[n] : "-") (n < rows ? "(" rows - n " -)" : "")
      }
      print out " | n=" rows
      rows = 0
    }
    { k = $1; for (j = 2; j <= nk; j++) k = k " " $j
      if (k != key) { flush(); key = k }
      nf = NF; rows++; for (j = nk + 1; j <= NF; j++) col[rows, j] = $j }
    END { flush() }'
}
