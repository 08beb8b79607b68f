#!/bin/bash
# Runs a systemd service's ExecStart= as systemd would, in this process (its
# pid becomes the service's): the environment of its EnvironmentFile= files,
# $VAR and ${VAR} expanded, and the sandbox as far as it can be built without
# systemd: the mount namespace (read-only system, writable paths, hidden
# homes, private /dev with the host's /dev/shm, /proc with hidepid and
# subset), the IPC and network namespaces, the capability bounding set,
# no_new_privs, the umask and the descriptor limit. Filters that systemd
# loads into the kernel (seccomp, address families, cgroup device and IP
# rules, ...) are left to the caller, which can trace the service.
# A setting this script does not know is an error, so that a new one is
# looked at.
#
#   run_unit.sh [--root DIR] [--pid-fd N] [--trace-fd N] UNIT [DROP_IN...]
#
# Needs root and a mount namespace of its own (harness.sh exec gives one).
# --root: the installed tree of the unit's command and of those of its
# environment files that are found there. --pid-fd: the service's pid is
# written to descriptor N; --trace-fd: strace -f of the service, from this
# script on. The caller opens both outside this mount namespace: a file open
# for writing in it would keep its file system from turning read-only.
set -eu

die() { echo "run_unit.sh: $*" >&2; exit 1; }

ROOT='' PID_FD='' TRACE_FD=''
while [ $# -gt 0 ]; do
  case $1 in
    --root) ROOT=$2; shift 2 ;;
    --pid-fd) PID_FD=$2; shift 2 ;;
    --trace-fd) TRACE_FD=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || die "usage: run_unit.sh [--root DIR] [--pid-fd N] [--trace-fd N] UNIT [DROP_IN...]"
for fd in $PID_FD $TRACE_FD; do
  if ! [[ $fd =~ ^[0-9]+$ ]] || [ ! -e "/proc/self/fd/$fd" ]; then die "descriptor $fd is not open"; fi
done

# ---- [Service] of the unit and its drop-ins, in order. A setting given
# again replaces the earlier one, but for the lists, which grow; an empty
# assignment empties a list.
declare -A S=()
LISTS=" CapabilityBoundingSet EnvironmentFile ReadWritePaths ReadOnlyPaths InaccessiblePaths SystemCallFilter ExecStartPre "
for file in "$@"; do
  section=
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in '' | '#'* | ';'*) continue ;; '['*']') section=$line; continue ;; esac
    [ "$section" = "[Service]" ] || continue
    [[ $line != *\\ ]] || die "$file: continued lines are not read: $line"
    [[ $line =~ ^([A-Za-z]+)=(.*)$ ]] || die "$file: bad line: $line"
    key=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]}
    if [[ $LISTS == *" $key "* && -n $value && -n ${S[$key]:-} ]]; then
      S[$key]+=$'\n'$value
    else
      S[$key]=$value
    fi
  done <"$file"
done

# What is built here, what the caller checks (the filters), and what is
# neither (cgroup, BPF and kernel settings without a file-system trace).
BUILT=" User ExecStart EnvironmentFile CapabilityBoundingSet AmbientCapabilities NoNewPrivileges
  ProtectSystem ReadWritePaths ReadOnlyPaths ProtectHome PrivateTmp PrivateDevices PrivateNetwork
  PrivateIPC PrivateMounts ProtectProc ProcSubset ProtectKernelTunables ProtectControlGroups
  UMask LimitNOFILE "
FILTERS=" SystemCallFilter SystemCallErrorNumber SystemCallArchitectures RestrictAddressFamilies "
NOT_BUILT=" IPAddressDeny ProtectClock ProtectHostname ProtectKernelLogs ProtectKernelModules RestrictNamespaces
  RestrictRealtime RestrictSUIDSGID LockPersonality MemoryDenyWriteExecute KeyringMode DevicePolicy DeviceAllow "
# Not the sandbox: how systemd starts, reloads and restarts the service. The
# caller makes the run directory that ExecStartPre= would.
OTHER=" Type NotifyAccess ExecStartPre ExecReload Restart "
for key in "${!S[@]}"; do
  [[ "$BUILT $FILTERS $NOT_BUILT $OTHER" == *[[:space:]]"$key"[[:space:]]* ]] ||
    die "the setting $key is not known here: build it or list it"
done
on() { case ${S[$1]:-no} in yes | true | on | 1) return 0 ;; no | false | off | 0) return 1 ;; esac; die "$1=${S[$1]}?"; }

case ${S[User]:-root} in root | 0) ;; *) die "only User=root is built" ;; esac

# ---- The environment: systemd's own, then each EnvironmentFile= in order.
declare -A ENV=([PATH]=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  [HOME]=/root [USER]=root [LOGNAME]=root [SHELL]=/bin/sh)
while IFS= read -r envfile; do
  [ -n "$envfile" ] || continue
  optional=
  [[ $envfile != -* ]] || { optional=1; envfile=${envfile#-}; }
  [[ $envfile == /* && $envfile != *[[:space:]]* ]] || die "EnvironmentFile=$envfile: one absolute path only"
  path=$envfile
  [ -z "$ROOT" ] || [ ! -e "$ROOT$envfile" ] || path=$ROOT$envfile
  if [ ! -e "$path" ]; then
    [ -n "$optional" ] || die "no environment file $path"
    continue
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in '' | '#'* | ';'*) continue ;; esac
    [[ $line =~ ^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)=[[:space:]]*(.*)$ ]] || die "$path: bad line: $line"
    name=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]}
    if [[ $value =~ ^\"(.*)\"$ ]]; then
      value=${BASH_REMATCH[1]}
      [[ $value != *[\"\\\$\`]* ]] || die "$path: escapes in double quotes are not read: $line"
    elif [[ $value =~ ^\'(.*)\'$ ]]; then
      value=${BASH_REMATCH[1]}
    else
      [[ $value != *[\"\'\\]* ]] || die "$path: quotes inside a value are not read: $line"
      value=${value%"${value##*[![:space:]]}"}
    fi
    ENV[$name]=$value
  done <"$path"
done <<<"${S[EnvironmentFile]:-}"

# ---- The command line: words split at white space; $VAR gives the words of
# its value, ${VAR} one word.
[ -n "${S[ExecStart]:-}" ] || die "no ExecStart="
[[ ${S[ExecStart]} != *[\"\']* ]] || die "quoted words in ExecStart= are not read"
read -ra words <<<"${S[ExecStart]}"
argv=()
for word in "${words[@]}"; do
  if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -ra split <<<"${ENV[${BASH_REMATCH[1]}]:-}"
    argv+=("${split[@]}")
  elif [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
    argv+=("${ENV[${BASH_REMATCH[1]}]:-}")
  elif [[ $word == *\$* ]]; then
    die "ExecStart=: only whole \$VAR and \${VAR} words are read: $word"
  else
    argv+=("$word")
  fi
done
[[ ${argv[0]} == /* ]] || die "ExecStart= must begin with an absolute path (prefixes are not read): ${argv[0]}"
argv[0]=$ROOT${argv[0]}

# ---- The mount namespace. First what needs a writable /tmp: the private
# /dev, as systemd makes it (a tmpfs with the API devices, the host's
# /dev/pts, /dev/shm and /dev/mqueue bound in), moved over /dev.
mount --make-rprivate /
if on PrivateDevices; then
  dev=$(mktemp -d)
  mount -t tmpfs -o mode=755,nosuid,noexec,strictatime tmpfs "$dev"
  for node in null zero full random urandom tty; do
    [ ! -e "/dev/$node" ] || cp -a "/dev/$node" "$dev/"
  done
  for sub in pts shm mqueue; do
    mkdir "$dev/$sub"
    [ ! -d "/dev/$sub" ] || mount --bind "/dev/$sub" "$dev/$sub"
  done
  ln -s pts/ptmx "$dev/ptmx"
  ln -s /run/systemd/journal/dev-log "$dev/log"
  mount --move "$dev" /dev
  rmdir "$dev"
fi
if on PrivateTmp; then
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /var/tmp
fi
if [ "${S[ProtectProc]:-default}" != default ] || [ "${S[ProcSubset]:-all}" != all ]; then
  # ProtectProc=default is the kernel's hidepid=off.
  opts=hidepid=${S[ProtectProc]:-default}
  [ "$opts" != hidepid=default ] || opts=hidepid=off
  [ "${S[ProcSubset]:-all}" = all ] || opts+=,subset=${S[ProcSubset]}
  mount -t proc -o "nosuid,nodev,noexec,$opts" proc /proc
fi

# Read-only: with ProtectSystem=strict every mount but /dev, /proc and /sys;
# /sys too with ProtectKernelTunables= or ProtectControlGroups=.
case ${S[ProtectSystem]:-no} in
  strict) keep='^/(dev|proc|sys)(/|$)' ;;
  no | false) keep= ;;
  *) die "ProtectSystem=${S[ProtectSystem]} is not built" ;;
esac
if [ -n "$keep" ] && { on ProtectKernelTunables || on ProtectControlGroups; }; then
  keep='^/(dev|proc)(/|$)'
fi
if [ -n "$keep" ]; then
  findmnt -rn -o TARGET | while IFS= read -r target; do
    target=$(printf '%b' "$target")
    [[ $target =~ $keep ]] && continue
    # One that a later mount hides cannot be reached anyway.
    mountpoint -q "$target" || continue
    mount -o remount,bind,ro "$target" || die "cannot make $target read-only"
  done
  # The private /dev's own tmpfs, not what is bound into it.
  if on PrivateDevices; then mount -o remount,ro,nosuid,noexec /dev; fi
fi
# ReadOnlyPaths= and ReadWritePaths=: paths a line, "-" before one that may
# be missing.
bind_paths() {
  local path
  for path in ${S[$1]:-}; do
    if [[ $path == -* ]]; then
      path=${path#-}
      [ -e "$path" ] || continue
    fi
    [[ $path == /* ]] || die "$1=$path: only absolute paths are built"
    mount --bind "$path" "$path"
    mount -o "remount,bind,$2" "$path"
  done
}
bind_paths ReadOnlyPaths ro
bind_paths ReadWritePaths rw
case ${S[ProtectHome]:-no} in
  yes | true)
    for home in /home /root /run/user; do
      [ ! -d "$home" ] || mount -t tmpfs -o ro,mode=000,nosuid,nodev,noexec tmpfs "$home"
    done
    ;;
  no | false) ;;
  *) die "ProtectHome=${S[ProtectHome]} is not built" ;;
esac

# ---- Limits and privileges, then the namespaces of their own and the exec.
umask "${S[UMask]:-0022}"
# Raising the hard limit needs CAP_SYS_RESOURCE, which root in a container
# may lack: then the limit stays what it is, and says so.
if [ -n "${S[LimitNOFILE]:-}" ]; then
  if ! ulimit -Hn "${S[LimitNOFILE]#*:}" 2>/dev/null; then
    echo "run_unit.sh: LimitNOFILE=${S[LimitNOFILE]} is not allowed here; the limit stays $(ulimit -Hn)" >&2
  else
    ulimit -Sn "${S[LimitNOFILE]%%:*}"
  fi
fi
caps=-all
for cap in ${S[CapabilityBoundingSet]:-}; do
  [[ $cap == CAP_* ]] || die "CapabilityBoundingSet=${S[CapabilityBoundingSet]}: only a list of names is built"
  cap=${cap#CAP_}
  caps+=,+${cap,,}
done
[ -n "${S[CapabilityBoundingSet]+set}" ] || caps=+all
[ -z "${S[AmbientCapabilities]:-}" ] || die "AmbientCapabilities= is not built"
setpriv=(setpriv --bounding-set "$caps" --inh-caps -all --ambient-caps -all)
if on NoNewPrivileges; then setpriv+=(--no-new-privs); fi
unshare=()
if on PrivateIPC; then unshare+=(--ipc); fi
if on PrivateNetwork; then unshare+=(--net); fi
[ ${#unshare[@]} = 0 ] || unshare=(unshare "${unshare[@]}")
env=(env -i)
for name in "${!ENV[@]}"; do env+=("$name=${ENV[$name]}"); done

tracer=()
[ -z "$TRACE_FD" ] || tracer=(strace -f -q -o "|cat >&$TRACE_FD")
# The inner shell's pid is the service's; the service gets neither
# descriptor (both are numbers, checked above).
# shellcheck disable=SC2016  # expanded by the inner shell
inner='[ -z "$1" ] || { echo $$ >&"$1"; eval "exec $1>&-"; }; [ -z "$2" ] || eval "exec $2>&-"
shift 2; exec "$@"'
exec "${tracer[@]}" sh -c "$inner" run-unit "$PID_FD" "$TRACE_FD" \
  "${unshare[@]}" "${setpriv[@]}" "${env[@]}" "${argv[@]}"
