#!/bin/bash
# A cluster of corosync nodes on one machine, each in network and mount
# namespaces of its own, joined by a bridge in a namespace of its own: nothing
# touches the machine's network. See README.md beside this file.
#
#   harness.sh up N DIR [OPTION...]  start nodes 0..N-1, wait for one N-node ring;
#                                --corosync-conf FILE: an operator's corosync.conf
#                                (adopt_config); --qdevice ALGO: a quorum device
#                                (corosync-qnetd in a namespace of its own, ALGO
#                                ffsplit or lms); --device-timeout MS,
#                                --device-sync-timeout MS; --quorum 'KEY: VALUE':
#                                a line of the quorum section; --pid-namespaces:
#                                each node's processes in a PID namespace of its own
#   harness.sh down DIR          stop and remove everything the run made
#   harness.sh exec K CMD...     run CMD inside node K
#   harness.sh cut K | heal [K]  the bridge drops K's traffic (nftables) | heal
#                                K, or every cut and split
#   harness.sh split "0 1" "2 3 4" ...  partition: no traffic between groups
#   harness.sh link-down K | link-up K  take K's interface down | up
#   harness.sh delay K MS [JITTER]  K's frames to and from the others wait MS
#                                (+- JITTER) ms each way (vde2's wirefilter);
#                                again on a delayed node: the new delay
#   harness.sh undelay K         K's link direct again
#   harness.sh wait-ring K M [SECS]     wait until node K's ring has M members
#   harness.sh kill K            kill -9 K's corosync; returns once it is gone
#   harness.sh start K [SECS]    start K's corosync (and its corosync-qdevice) again after it was killed;
#                                returns once it answers
#   harness.sh qnetd stop|start  kill the quorum device's corosync-qnetd | start it
#   harness.sh reset K           (--pid-namespaces) kill every process of node K at
#                                once, as a reset would; start K brings it back
#
# Every command but up and down finds its run in $VORCM_CLUSTER_DIR, or in
# the DIR given with -d DIR before the command.
set -eu

readonly SUBNET=10.77.0    # node K is $SUBNET.(K+1); private, inside the namespaces only
readonly CLUSTER_NAME=vorcmtest
readonly TABLE=vorcm_harness  # the bridge's nftables table of cut, heal and split
readonly TOKEN_MS=1000     # 300 ms gave false node failures on a busy shared machine
readonly STATE=harness.state
readonly QNETD_ADDR=$SUBNET.250  # the quorum device's corosync-qnetd, on the bridge too
readonly SUN_PATH_MAX=107  # a unix socket's path, vde's included

die() { echo "harness: $*" >&2; exit 1; }
skip() { echo "harness: $*" >&2; exit 77; }

node_ns() { echo "$RUN-n$1"; }
node_name() { echo "vorcm-node$1"; }  # must differ from the machine's host name
node_addr() { echo "$SUBNET.$(($1 + 1))"; }

preflight() {
  [ "$(id -u)" = 0 ] || skip "needs root (network namespaces), skipping"
  local tool
  for tool in corosync corosync-keygen corosync-quorumtool ip nft unshare; do
    command -v "$tool" >/dev/null || skip "$tool missing (Debian packages corosync, nftables, iproute2), skipping"
  done
  # Root in a container may still lack the right to make namespaces.
  unshare --net --mount true 2>/dev/null || skip "cannot make network and mount namespaces here, skipping"
}

# ---- the state of a run, recorded before each thing is made so that a later
# `down` finds everything even after a crash. It is read as data, never run:
# one NAME=VALUE or LIST+=(VALUE) a line.
load_state() {
  DIR=$1
  [ -f "$DIR/$STATE" ] || die "no cluster recorded in $DIR"
  local line re_value='([A-Za-z0-9_./-]+)'
  while IFS= read -r line; do
    if [[ $line =~ ^(RUN|N|DIR|PIDNS)=$re_value$ ]]; then
      printf -v "${BASH_REMATCH[1]}" %s "${BASH_REMATCH[2]}"
    elif [[ $line =~ ^(NS|NODES|PIDS|DELAYS)\+=\($re_value\)$ ]]; then
      case ${BASH_REMATCH[1]} in
        NS) NS+=("${BASH_REMATCH[2]}") ;;
        NODES) NODES+=("${BASH_REMATCH[2]}") ;;
        PIDS) PIDS+=("${BASH_REMATCH[2]}") ;;
        DELAYS) DELAYS+=("${BASH_REMATCH[2]}") ;;
      esac
    else
      die "$DIR/$STATE: bad line '$line'"
    fi
  done <"$DIR/$STATE"
  case ${N:-} in '' | *[!0-9]*) die "$DIR/$STATE: no node count" ;; esac
}
record() { echo "$1" >>"$DIR/$STATE"; }

use_run() {
  local dir=${OPT_DIR:-${VORCM_CLUSTER_DIR:-}}
  [ -n "$dir" ] || die "no run: give -d DIR or set VORCM_CLUSTER_DIR"
  load_state "$dir"
}

check_node() {
  case $1 in '' | *[!0-9]*) die "bad node number '$1'" ;; esac
  [ "$1" -lt "$N" ] || die "no node $1 (the cluster has $N)"
}

# Runs "$@" in node K: its network namespace and a private mount namespace
# whose /run and /dev/shm are the node's own (corosync's pid file path is
# fixed; its clients meet it through abstract sockets and shared memory).
# With PID namespaces, in the node's too, with a /proc of its own.
in_node() {
  local k=$1 d init
  shift
  d=$DIR/node$k
  if [ "${PIDNS:-0}" = 1 ]; then
    init=$(pidns_init "$k") || die "node $k has no PID namespace"
    # The fork is unshare's, whose wait ignores a child that stops (nsenter's
    # would stop itself, and reap nothing until continued). A command killed
    # by a signal ends exec with status 1 here, and unshare says so.
    # shellcheck disable=SC2016  # expanded by the inner shell
    ip netns exec "$(node_ns "$k")" nsenter --pid="/proc/$init/ns/pid" --no-fork -- \
      unshare --mount --propagation private --fork sh -c 'mount --bind "$1/run" /run && mount --bind "$1/shm" /dev/shm && mount -t proc proc /proc && shift &&
        exec "$@"' in-node "$d" "$@"
    return
  fi
  # shellcheck disable=SC2016  # expanded by the inner shell
  ip netns exec "$(node_ns "$k")" unshare --mount --propagation private \
    sh -c 'mount --bind "$1/run" /run && mount --bind "$1/shm" /dev/shm && shift && exec "$@"' \
    in-node "$d" "$@"
}

# ---- A node's PID namespace (--pid-namespaces): held by its first process,
# which reaps what is left to it as an init does, so that the namespace
# outlives what runs in it; a reset kills all but that one.
pidns_init() {
  local pid
  pid=$(cat "$DIR/node$1/pidns.pid" 2>/dev/null) || return 1
  [ -e "/proc/$pid/ns/pid" ] && echo "$pid"
}
start_pidns() {
  local k=$1 holder _ init
  ip netns exec "$(node_ns "$k")" unshare --pid --fork --mount-proc \
    perl -e 'while (1) { sleep 1 if wait == -1 }' </dev/null >/dev/null 2>&1 &
  holder=$!
  record "PIDS+=($holder)"
  for _ in $(seq 50); do
    init=$(cat "/proc/$holder/task/$holder/children" 2>/dev/null || true)
    init=${init%% *}
    if [ -n "$init" ]; then
      record "PIDS+=($init)"
      echo "$init" >"$DIR/node$k/pidns.pid"
      return 0
    fi
    sleep 0.05
  done
  die "node $k: its PID namespace does not come up"
}
# The pids (of this machine) of the processes in node K's PID namespace, its first but.
pidns_members() {
  local init ino pid
  init=$(pidns_init "$1") || return 0
  ino=$(stat -L -c %i "/proc/$init/ns/pid")
  for pid in $(ip netns pids "$(node_ns "$1")" 2>/dev/null); do
    [ "$pid" != "$init" ] && [ "$(stat -L -c %i "/proc/$pid/ns/pid" 2>/dev/null)" = "$ino" ] && echo "$pid"
  done
  return 0
}
cmd_reset() {
  [ $# = 1 ] || die "usage: reset K"
  use_run
  check_node "$1"
  [ "${PIDNS:-0}" = 1 ] || die "reset needs a cluster made with --pid-namespaces"
  local _
  # From inside: every process of the namespace but its first and the caller.
  in_node "$1" sh -c 'kill -KILL -1' 2>/dev/null || true
  for _ in $(seq 100); do
    [ -z "$(pidns_members "$1")" ] && return 0
    sleep 0.05
  done
  die "node $1: processes outlive the reset: $(pidns_members "$1" | tr '\n' ' ')"
}

write_config() {
  local k=$1 i
  {
    cat <<EOF
totem {
  version: 2
  cluster_name: $CLUSTER_NAME
  transport: knet
  token: $TOKEN_MS
  token_coefficient: 0
  crypto_cipher: aes256
  crypto_hash: sha256
  keyfile: $DIR/authkey
  interface {
    linknumber: 0
  }
}
nodelist {
EOF
    for ((i = 0; i < N; i++)); do
      printf '  node {\n    ring0_addr: %s\n    name: %s\n    nodeid: %d\n  }\n' \
        "$(node_addr "$i")" "$(node_name "$i")" $((i + 1))
    done
    cat <<EOF
}
quorum {
  provider: corosync_votequorum
EOF
    local line
    for line in "${QUORUM_LINES[@]}"; do printf '  %s\n' "$line"; done
    if [ -n "$QDEVICE" ]; then
      # ffsplit needs the device's one vote said; lms computes its own.
      printf '  device {\n    model: net\n'
      [ "$QDEVICE" != ffsplit ] || printf '    votes: 1\n'
      [ -z "$DEVICE_TIMEOUT" ] || printf '    timeout: %s\n' "$DEVICE_TIMEOUT"
      [ -z "$DEVICE_SYNC_TIMEOUT" ] || printf '    sync_timeout: %s\n' "$DEVICE_SYNC_TIMEOUT"
      printf '    net {\n      host: %s\n      algorithm: %s\n      tls: off\n    }\n  }\n' \
        "$QNETD_ADDR" "$QDEVICE"
    fi
    cat <<EOF
}
logging {
  to_stderr: no
  to_syslog: no
  to_logfile: yes
  logfile: $DIR/node$k/corosync.log
  timestamp: hires
}
system {
  state_dir: $DIR/node$k/state
}
EOF
  } >"$DIR/node$k/corosync.conf"
}

# The options of up, into CONF, QDEVICE, DEVICE_TIMEOUT, DEVICE_SYNC_TIMEOUT
# and QUORUM_LINES; each goes into corosync.conf as it is, so each is checked.
parse_up_options() {
  CONF= QDEVICE= DEVICE_TIMEOUT= DEVICE_SYNC_TIMEOUT= QUORUM_LINES=() PIDNS=0
  while [ $# -gt 0 ]; do
    if [ "$1" = --pid-namespaces ]; then
      PIDNS=1
      shift
      continue
    fi
    [ $# -ge 2 ] || die "$1 needs a value"
    case $1 in
      --corosync-conf)
        [ -f "$2" ] || die "no file $2"
        CONF=$(cd "$(dirname "$2")" && pwd)/$(basename "$2") ;;
      --qdevice)
        case $2 in ffsplit | lms) QDEVICE=$2 ;; *) die "--qdevice: ffsplit or lms, not '$2'" ;; esac ;;
      --device-timeout | --device-sync-timeout)
        case $2 in '' | *[!0-9]*) die "$1: milliseconds, not '$2'" ;; esac
        if [ "$1" = --device-timeout ]; then DEVICE_TIMEOUT=$2; else DEVICE_SYNC_TIMEOUT=$2; fi ;;
      --quorum)
        [[ $2 =~ ^[a-z_]+:\ [A-Za-z0-9_\ ]+$ ]] || die "--quorum: 'key: value', not '$2'"
        QUORUM_LINES+=("$2") ;;
      *) die "unknown option '$1'" ;;
    esac
    shift 2
  done
  if [ -n "$QDEVICE" ] && ! { command -v corosync-qnetd && command -v corosync-qdevice; } >/dev/null; then
    skip "corosync-qnetd or corosync-qdevice missing (Debian packages corosync-qnetd, corosync-qdevice), skipping"
  fi
}

# One simple command in the background, so that $! is corosync-qnetd itself
# (each of ip, unshare and sh execs the next) and stop can kill it.
start_qnetd() {
  ip netns exec "$RUN-q" unshare --mount --propagation private \
    sh -c 'mount --bind "$1" /run && shift && exec "$@"' in-qnetd "$DIR/qnetd/run" \
    corosync-qnetd -f -s off -l "$QNETD_ADDR" >>"$DIR/qnetd/qnetd.out" 2>&1 </dev/null &
  record "PIDS+=($!)"
}

# Node K's corosync-qdevice, which ends with its corosync.
start_qdevice() {
  in_node "$1" corosync-qdevice -f -d >>"$DIR/node$1/qdevice.out" 2>&1 </dev/null &
  record "PIDS+=($!)"
}
qdevice_runs() {
  local pid exe
  exe=$(readlink -f "$(command -v corosync-qdevice)")
  for pid in $(ip netns pids "$(node_ns "$1")" 2>/dev/null); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] && return 0
  done
  return 1
}

cmd_qnetd() {
  [ $# = 1 ] || die "usage: qnetd stop|start"
  use_run
  [ -d "$DIR/qnetd" ] || die "this cluster has no quorum device"
  local pid _
  # Whatever runs in the device's namespace is corosync-qnetd.
  case $1 in
    stop)
      for pid in $(ip netns pids "$RUN-q"); do kill -KILL "$pid" 2>/dev/null || true; done
      for _ in $(seq 50); do
        [ -z "$(ip netns pids "$RUN-q")" ] && return 0
        sleep 0.1
      done
      die "corosync-qnetd does not end" ;;
    start)
      [ -z "$(ip netns pids "$RUN-q")" ] || die "corosync-qnetd runs already"
      start_qnetd ;;
    *) die "usage: qnetd stop|start" ;;
  esac
}

# Node K's corosync.conf made from an operator's, CONF, as the same file
# would be on the operator's machines: everything as it is but what makes it
# this harness's node, which comes from the file the harness would write for
# it (write_config): the nodelist's ring0_addr in order (the file's K-th
# node is node K), the key (totem's keyfile), the logging section and
# system's state_dir. The nodelist must have N nodes. One item a line, as
# corosync.conf(5) writes them; a second link (ring1_addr) has no address here.
adopt_config() {
  local k=$1 own
  own=$DIR/node$k/corosync.conf
  write_config "$k"
  awk -v n="$N" -v conf="$CONF" '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    function fail(why) {
      printf "harness: %s: %s%s\n", conf, (FNR && !ended ? "line " FNR ": " : ""), why >"/dev/stderr"
      failed = 1
      exit 1
    }
    # The file the harness writes for the node, in its known layout.
    FNR == NR {
      line = trim($0)
      if (line ~ /^ring0_addr:/) addr[++addrs] = trim(substr(line, 12))
      else if (line ~ /^keyfile:/) keyfile = line
      else if (line ~ /^state_dir:/) statedir = line
      if (line == "logging {") inlog = 1
      if (inlog) logging = logging $0 "\n"
      if (inlog && line == "}") inlog = 0
      next
    }
    {
      line = trim($0)
      if (line == "" || line ~ /^#/) { if (!drop) print; next }
      if (line ~ /\{$/) {
        name = trim(substr(line, 1, length(line) - 1))
        if (name !~ /^[A-Za-z_][A-Za-z0-9_]*$/) fail("one item a line: " line)
        sect[++depth] = name
        if (depth == 1 && name == "logging") drop = 1
        if (depth == 1 && name == "totem") hastotem = 1
        if (depth == 1 && name == "system") hassystem = 1
        if (depth == 2 && sect[1] == "nodelist" && name == "node") nodes++
        if (!drop) print
        next
      }
      if (line == "}") {
        if (depth == 0) fail("a } that closes nothing")
        if (!drop && depth == 1 && sect[1] == "totem") print "  " keyfile
        if (!drop && depth == 1 && sect[1] == "system") print "  " statedir
        if (!drop) print
        if (depth == 1) drop = 0
        depth--
        next
      }
      if (line !~ /^[A-Za-z0-9_]+:/) fail("one item a line: " line)
      key = substr(line, 1, index(line, ":") - 1)
      if (drop) next
      if (depth == 1 && sect[1] == "totem" && key == "keyfile") next
      if (depth == 1 && sect[1] == "system" && key == "state_dir") next
      if (depth == 2 && sect[1] == "nodelist" && key ~ /^ring[0-9]+_addr$/) {
        if (key != "ring0_addr") fail("the harness gives each node one link: " key " has no address here")
        if (nodes > n) fail("more than " n " nodes in the nodelist")
        mapped++
        sub(/ring0_addr:.*/, "ring0_addr: " addr[nodes])
      }
      print
    }
    END {
      if (failed) exit 1
      ended = 1
      if (depth != 0) fail("a section is not closed")
      if (!hastotem) fail("no totem section")
      if (nodes != n || mapped != n) fail("the nodelist has " nodes " nodes (" mapped " with a ring0_addr); the harness was asked for " n)
      printf "%s", logging
      if (!hassystem) printf "system {\n  %s\n}\n", statedir
    }
  ' "$own" "$CONF" >"$own.new" || { rm -f "$own.new"; die "node $k: cannot adopt $CONF"; }
  mv "$own.new" "$own"
}

cmd_up() {
  [ $# -ge 2 ] || die "usage: up N DIR [OPTION...]"
  N=$1
  case $N in '' | *[!0-9]* | 0) die "bad node count '$N'" ;; esac
  local dir=$2
  shift 2
  parse_up_options "$@"
  preflight
  mkdir -p "$dir"
  DIR=$(cd "$dir" && pwd)
  # It goes into corosync.conf and the state file as it is.
  [[ $DIR =~ ^[A-Za-z0-9_./-]+$ ]] || die "DIR may hold only letters, digits and _ . / -: '$DIR'"
  [ ! -e "$DIR/$STATE" ] || die "$DIR already holds a cluster: run down first"
  RUN=vorcm$$
  printf 'RUN=%s\nN=%s\nDIR=%s\nPIDNS=%s\n' "$RUN" "$N" "$DIR" "$PIDNS" >"$DIR/$STATE"
  trap 'echo "harness: up failed, cleaning up" >&2; cmd_down "$DIR" >/dev/null 2>&1' EXIT
  trap 'exit 130' INT TERM

  local br=$RUN-br k i
  record "NS+=($br)"
  ip netns add "$br"
  ip -n "$br" link add br0 type bridge
  ip -n "$br" link set br0 up
  corosync-keygen -l -k "$DIR/authkey" >/dev/null
  if [ -n "$QDEVICE" ]; then
    record "NS+=($RUN-q)"
    ip netns add "$RUN-q"
    ip -n "$RUN-q" link set lo up
    ip -n "$br" link add vq type veth peer name eth0 netns "$RUN-q"
    ip -n "$br" link set vq master br0 up
    ip -n "$RUN-q" addr add "$QNETD_ADDR/24" dev eth0
    ip -n "$RUN-q" link set eth0 up
    mkdir -p "$DIR/qnetd/run"
    start_qnetd
  fi
  for ((k = 0; k < N; k++)); do
    local ns
    ns=$(node_ns "$k")
    record "NS+=($ns)"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # Made inside the bridge's namespace, the peer moved straight into the node's.
    ip -n "$br" link add "v$k" type veth peer name eth0 netns "$ns"
    ip -n "$br" link set "v$k" master br0 up
    ip -n "$ns" addr add "$(node_addr "$k")/24" dev eth0
    ip -n "$ns" link set eth0 up
    mkdir -p "$DIR/node$k/run" "$DIR/node$k/shm" "$DIR/node$k/state"
    record "NODES+=($k)"
    if [ "$PIDNS" = 1 ]; then start_pidns "$k"; fi
  done
  for ((k = 0; k < N; k++)); do
    if [ -n "$CONF" ]; then adopt_config "$k"; else write_config "$k"; fi
    in_node "$k" corosync -t -c "$DIR/node$k/corosync.conf" >/dev/null ||
      die "node $k: corosync rejects its configuration"
  done
  for ((k = 0; k < N; k++)); do
    in_node "$k" corosync -f -c "$DIR/node$k/corosync.conf" \
      >"$DIR/node$k/corosync.out" 2>&1 </dev/null &
    record "PIDS+=($!)"
  done
  for ((k = 0; k < N; k++)); do
    wait_ring "$k" "$N" 30 || die "node $k: no $N-node ring within 30 s (see $DIR/node$k/corosync.log)"
  done
  if [ -n "$QDEVICE" ]; then
    for ((k = 0; k < N; k++)); do start_qdevice "$k"; done
    for ((k = 0; k < N; k++)); do
      wait_device "$k" 30 || die "node $k: the quorum device casts no vote within 30 s: $(tail -n 5 "$DIR/node$k/qdevice.out")"
    done
  fi
  trap - EXIT INT TERM
  echo "export VORCM_CLUSTER_DIR=$DIR"
}

# The number of members in node K's current ring, empty when corosync does
# not answer yet.
ring_size() {
  in_node "$1" corosync-quorumtool -s 2>/dev/null | awk '$1 == "Nodes:" { print $2 }' || true
}

# Whether votequorum on node K counts the device's vote.
wait_device() {
  local k=$1 end=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$end" ]; do
    # Its own line's device flags: A(live), V(ote cast).
    in_node "$k" corosync-quorumtool -s 2>/dev/null | grep -q ' A,V,.*(local)$' && return 0
    sleep 0.2
  done
  return 1
}

wait_ring() {
  local k=$1 want=$2 secs=${3:-30} end
  end=$((SECONDS + secs))
  while [ "$SECONDS" -lt "$end" ]; do
    [ "$(ring_size "$k")" = "$want" ] && return 0
    sleep 0.2
  done
  return 1
}

# Whether a recorded pid is still the run's: in one of its namespaces
# (INODES), or not yet in one, with the run's folder in its command line. A
# pid that came round again to another process is left alone.
still_ours() {
  local ino cmd
  ino=$(stat -L -c %i "/proc/$1/ns/net" 2>/dev/null) || return 1
  case " $2 " in *" $ino "*) return 0 ;; esac
  cmd=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  case $cmd in *"$DIR/"*) return 0 ;; esac
  return 1
}

# Stops what the run in DIR started and removes what it made. Safe to repeat,
# and after a crashed or killed run: it works from the recorded state.
cmd_down() {
  [ $# = 1 ] || die "usage: down DIR"
  [ "$(id -u)" = 0 ] || skip "needs root, skipping"
  local NS=() NODES=() PIDS=() DELAYS=() ns pid k inodes=''
  [ -f "$1/$STATE" ] || { echo "harness: nothing recorded in $1" >&2; return 0; }
  load_state "$1"
  for ns in "${NS[@]}"; do inodes+=" $(stat -L -c %i "/run/netns/$ns" 2>/dev/null || true)"; done
  # Every process in the run's namespaces: corosync, probes, anything run
  # with exec; and those recorded that are still the run's.
  for ns in "${NS[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for pid in "${PIDS[@]}"; do
    ! still_ours "$pid" "$inodes" || kill -KILL "$pid" 2>/dev/null || true
  done
  for ns in "${NS[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  for k in "${NODES[@]}"; do
    rm -rf "${DIR:?}/node$k"
  done
  for k in "${DELAYS[@]}"; do
    rm -rf "${DIR:?}/delay$k"
  done
  rm -rf "$DIR/qnetd"
  rm -f "$DIR/authkey" "$DIR/cut" "$DIR/split" "$DIR/$STATE"
  rmdir "$DIR" 2>/dev/null || true
}

cmd_exec() {
  [ $# -ge 2 ] || die "usage: exec K CMD..."
  use_run
  check_node "$1"
  in_node "$@"
}

# Cuts and partitions are frames the bridge drops, as a failed switch port
# would: the nodes' own sends succeed and their packets vanish. (Dropping in
# a node's output hook instead fails its sends with EPERM, which no real
# network does.) The bridge's filter is rebuilt from the cut nodes and split
# groups recorded in DIR, so that cut, heal and split compose.
apply_filter() {
  local br=$RUN-br cut=() rules=() k g h
  [ ! -s "$DIR/cut" ] || read -ra cut <"$DIR/cut"
  for k in "${cut[@]}"; do
    check_node "$k"
    rules+=("iifname { $(ports "$k") } drop" "oifname { $(ports "$k") } drop")
  done
  if [ -s "$DIR/split" ]; then
    local groups=()
    mapfile -t groups <"$DIR/split"
    for g in "${groups[@]}"; do
      for k in $g; do check_node "$k"; done
    done
    for g in "${groups[@]}"; do
      for h in "${groups[@]}"; do
        [ "$g" = "$h" ] && continue
        rules+=("iifname { $(ports "$g") } oifname { $(ports "$h") } drop")
      done
    done
  fi
  ip netns exec "$br" nft delete table bridge "$TABLE" 2>/dev/null || true
  [ ${#rules[@]} -gt 0 ] || return 0
  {
    echo "table bridge $TABLE {"
    echo "  chain forward {"
    echo "    type filter hook forward priority 0; policy accept;"
    printf '    %s\n' "${rules[@]}"
    echo "  }"
    echo "}"
  } | ip netns exec "$br" nft -f -
}
# Node K's port on br0 is its veth v$K, or while it is delayed the tap w$K:
# the rules name both, so that they hold whether K is delayed or not.
ports() {
  local k out=
  for k in $1; do out+="${out:+, }\"v$k\", \"w$k\""; done
  echo "$out"
}

cmd_cut() {
  [ $# = 1 ] || die "usage: cut K"
  use_run
  check_node "$1"
  local cut=()
  [ ! -s "$DIR/cut" ] || read -ra cut <"$DIR/cut"
  echo "${cut[*]} $1" >"$DIR/cut"
  apply_filter
}

# heal K ends K's cut; heal alone ends every cut and the split.
cmd_heal() {
  [ $# -le 1 ] || die "usage: heal [K]"
  use_run
  if [ $# = 1 ]; then
    check_node "$1"
    local cut=() k rest=
    [ ! -s "$DIR/cut" ] || read -ra cut <"$DIR/cut"
    for k in "${cut[@]}"; do [ "$k" = "$1" ] || rest+=" $k"; done
    echo "$rest" >"$DIR/cut"
  else
    rm -f "$DIR/cut" "$DIR/split"
  fi
  apply_filter
}

# No traffic between nodes of different groups; nodes in no group keep
# talking to all.
cmd_split() {
  [ $# -ge 2 ] || die "usage: split \"K...\" \"K...\"..."
  use_run
  local group k
  for group in "$@"; do
    [ -n "${group// /}" ] || die "empty group"
    for k in $group; do check_node "$k"; done
  done
  printf '%s\n' "$@" >"$DIR/split"
  apply_filter
}

cmd_link() {
  use_run
  check_node "$2"
  ip -n "$(node_ns "$2")" link set eth0 "$1"
}

# A delayed node K's veth v$K hangs on a bridge d$K of its own with a tap
# h$K; a vde_switch hub on h$K and a wirefilter between that hub and a tap
# w$K on br0 carry its frames, delayed both ways (netem is not in every
# kernel). All of it is in the bridge's namespace, so that down removes it
# with that namespace; the processes are recorded as they start.
delay_dir() { echo "$DIR/delay$1"; }
delayed() { [ -d "$(delay_dir "$1")" ]; }

start_wirefilter() {
  local k=$1 delay=$2 d
  d=$(delay_dir "$k")
  rm -f "$d/wire.pid"
  ip netns exec "$RUN-br" wirefilter -v "$d/hub:tap://w$k" -d "$delay" \
    --daemon --pidfile "$d/wire.pid" >>"$d/wire.out" 2>&1 </dev/null ||
    die "node $k: wirefilter does not start: $(tail -n 3 "$d/wire.out")"
  record_pidfile "$d/wire.pid"
}
# A daemon's pid, once its pid file has it, into the run's state.
record_pidfile() {
  local pid _
  for _ in $(seq 50); do
    pid=$(cat "$1" 2>/dev/null || true)
    case $pid in '' | *[!0-9]*) sleep 0.1 ;; *) record "PIDS+=($pid)"; return 0 ;; esac
  done
  die "no pid in $1"
}
stop_pidfile() {
  local pid _
  pid=$(cat "$1" 2>/dev/null || true)
  case $pid in '' | *[!0-9]*) return 0 ;; esac
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cmd_delay() {
  [ $# -ge 2 ] && [ $# -le 3 ] || die "usage: delay K MS [JITTER]"
  use_run
  check_node "$1"
  local k=$1 ms=$2 jitter=${3:-0} br=$RUN-br d delay tool
  case $ms$jitter in *[!0-9]*) die "delay: milliseconds, not '$ms' '$jitter'" ;; esac
  for tool in vde_switch wirefilter; do
    command -v "$tool" >/dev/null || skip "$tool missing (Debian package vde2), skipping"
  done
  [ "$jitter" -le "$ms" ] || die "delay: the jitter ($jitter ms) exceeds the delay ($ms ms)"
  delay=$ms
  [ "$jitter" = 0 ] || delay=$ms+$jitter
  d=$(delay_dir "$k")
  if delayed "$k"; then
    stop_pidfile "$d/wire.pid"
    start_wirefilter "$k" "$delay"
    return 0
  fi
  [ ${#d} -le $((SUN_PATH_MAX - 20)) ] || die "delay: $d is too long for vde's sockets"
  record "DELAYS+=($k)"
  mkdir -p "$d"
  ip -n "$br" link add "d$k" type bridge
  ip -n "$br" link set "d$k" up
  ip -n "$br" tuntap add dev "h$k" mode tap
  ip -n "$br" tuntap add dev "w$k" mode tap
  ip -n "$br" link set "h$k" master "d$k" up
  ip -n "$br" link set "w$k" master br0 up
  ip netns exec "$br" vde_switch --hub -t "h$k" -s "$d/hub" --daemon --pidfile "$d/hub.pid" \
    >>"$d/hub.out" 2>&1 </dev/null || die "node $k: vde_switch does not start: $(tail -n 3 "$d/hub.out")"
  record_pidfile "$d/hub.pid"
  start_wirefilter "$k" "$delay"
  # Last, so that the node's link is down only for the move.
  ip -n "$br" link set "v$k" nomaster
  ip -n "$br" link set "v$k" master "d$k"
}

cmd_undelay() {
  [ $# = 1 ] || die "usage: undelay K"
  use_run
  check_node "$1"
  local k=$1 br=$RUN-br d dev
  delayed "$k" || die "node $k is not delayed"
  d=$(delay_dir "$k")
  ip -n "$br" link set "v$k" nomaster
  ip -n "$br" link set "v$k" master br0
  stop_pidfile "$d/wire.pid"
  stop_pidfile "$d/hub.pid"
  # Each may be missing after a delay that failed half-way.
  for dev in "w$k" "h$k" "d$k"; do ip -n "$br" link del "$dev" 2>/dev/null || true; done
  rm -rf "$d"
}

# Node K's corosync's pid, if its pid file names a corosync in K's network
# namespace (the file stays after a kill -9, and pids come round again).
# In a PID namespace of its own the file has the node's pid: the corosync
# of K's network namespace is the one.
corosync_pid() {
  local pid exe
  exe=$(readlink -f "$(command -v corosync)")
  if [ "${PIDNS:-0}" = 1 ]; then
    for pid in $(ip netns pids "$(node_ns "$1")" 2>/dev/null); do
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] && thread_left "$pid" && { echo "$pid"; return 0; }
    done
    return 1
  fi
  pid=$(cat "$DIR/node$1/run/corosync.pid" 2>/dev/null || true)
  case $pid in '' | *[!0-9]*) return 1 ;; esac
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] &&
    [ "$(stat -L -c %i "/proc/$pid/ns/net" 2>/dev/null)" = "$(stat -L -c %i "/run/netns/$(node_ns "$1")")" ] &&
    echo "$pid"
}

# Whether no thread of process PID is left: it was reaped, or its leader
# is a zombie that its last thread has left (corosync's sockets close with
# that thread, not with the leader).
thread_left() {
  local st tasks
  st=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null || true)
  [ -n "$st" ] || return 1
  [ "$st" = Z ] || return 0
  tasks=$(find "/proc/$1/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  [ "$tasks" -gt 1 ]
}

cmd_kill() {
  [ $# = 1 ] || die "usage: kill K"
  use_run
  check_node "$1"
  local pid _
  pid=$(corosync_pid "$1") || die "node $1: no corosync runs"
  kill -KILL "$pid"
  for _ in $(seq 100); do
    thread_left "$pid" || return 0
    sleep 0.05
  done
  die "node $1: corosync (pid $pid) does not end"
}

cmd_start() {
  [ $# -ge 1 ] && [ $# -le 2 ] || die "usage: start K [SECS]"
  use_run
  check_node "$1"
  local k=$1 secs=${2:-30} pid end
  ! pid=$(corosync_pid "$k") || die "node $k: corosync runs already (pid $pid)"
  in_node "$k" corosync -f -c "$DIR/node$k/corosync.conf" \
    >>"$DIR/node$k/corosync.out" 2>&1 </dev/null &
  record "PIDS+=($!)"
  end=$((SECONDS + secs))
  until [ -n "$(ring_size "$k")" ]; do
    [ "$SECONDS" -lt "$end" ] || die "node $k: corosync does not answer within $secs s"
    sleep 0.1
  done
  # A cluster with a quorum device gets the node's device back too.
  if [ -d "$DIR/qnetd" ] && ! qdevice_runs "$k"; then start_qdevice "$k"; fi
}

cmd_wait_ring() {
  [ $# -ge 2 ] || die "usage: wait-ring K M [SECS]"
  use_run
  check_node "$1"
  wait_ring "$@" || die "node $1: no $2-member ring within ${3:-30} s"
}

main() {
  OPT_DIR=
  if [ "${1:-}" = -d ]; then
    [ $# -ge 2 ] || die "-d needs a folder"
    OPT_DIR=$2
    shift 2
  fi
  local cmd=${1:-}
  [ $# = 0 ] || shift
  case $cmd in
    up) cmd_up "$@" ;;
    down) cmd_down "$@" ;;
    exec) cmd_exec "$@" ;;
    cut) cmd_cut "$@" ;;
    heal) cmd_heal "$@" ;;
    split) cmd_split "$@" ;;
    link-down) [ $# = 1 ] || die "usage: link-down K"; cmd_link down "$1" ;;
    link-up) [ $# = 1 ] || die "usage: link-up K"; cmd_link up "$1" ;;
    delay) cmd_delay "$@" ;;
    undelay) cmd_undelay "$@" ;;
    wait-ring) cmd_wait_ring "$@" ;;
    kill) cmd_kill "$@" ;;
    start) cmd_start "$@" ;;
    qnetd) cmd_qnetd "$@" ;;
    reset) cmd_reset "$@" ;;
    *)
      sed -n '5,34s/^# \{0,1\}//p' "$0" >&2
      exit 2
      ;;
  esac
}

main "$@"
