#!/bin/sh
# The Debian packages of each job, in one place. `make demo` and `make test`
# install those of theirs that are missing (as root, with apt-get, saying
# which); .ci/run installs every set.
#   tools/packages.sh install SET...   SET: build, test, cluster, ci
#   tools/packages.sh list SET...
set -eu

# libssl-dev: libcrypto's HMAC for the daemons' messages; :i386 for the i386 suite.
build="g++ cmake make pkg-config nlohmann-json3-dev libssl-dev"
test="$build g++-multilib libssl-dev:i386 googletest libgtest-dev binutils file groff-base strace systemd"
# The cluster tests' corosyncs in network namespaces, their delayed links
# (vde2), the live view's terminal.
cluster="corosync libcpg-dev libquorum-dev libcmap-dev libvotequorum-dev nftables iproute2
  corosync-qnetd corosync-qdevice tmux vde2 iputils-ping"
# What CI runs besides: clang and its fuzzers, the ABI check, the packages.
ci="$test $cluster clang abigail-tools dpkg-dev man-db libclang-rt-14-dev lintian
  libc6:i386 libgcc-s1:i386 libstdc++6:i386"

packages() {
  for set in "$@"; do
    case $set in
      build) echo "$build" ;;
      test) echo "$test" ;;
      cluster) echo "$cluster" ;;
      ci) echo "$ci" ;;
      *) echo "tools/packages.sh: no set '$set'" >&2; exit 64 ;;
    esac
  done | tr -s ' \n' '\n\n' | sed '/^$/d' | sort -u
}

missing() {
  for pkg in $(packages "$@"); do
    dpkg-query -W -f '${db:Status-Status}\n' "$pkg" 2>/dev/null | grep -qx installed || echo "$pkg"
  done
}

# The package starts and enables a corosync of the system where it may; the
# cluster tests run corosyncs of their own, beside none.
stop_system_corosync() {
  if [ -d /run/systemd/system ]; then
    systemctl disable --now corosync.service >/dev/null 2>&1 || true
  else
    invoke-rc.d corosync stop >/dev/null 2>&1 || true
    update-rc.d corosync disable >/dev/null 2>&1 || true
  fi
}

case ${1:-} in
  list) shift; packages "$@" ;;
  install)
    shift
    need=$(missing "$@" | paste -sd ' ' -)
    [ -n "$need" ] || exit 0
    if [ "$(id -u)" != 0 ]; then
      echo "*** missing Debian packages: $need (as root, make installs them)" >&2
      exit 1
    fi
    case " $need " in *:i386*) dpkg --add-architecture i386 ;; esac
    echo "installing the Debian packages $need"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086  # names without spaces
    apt-get install -y -qq --no-install-recommends $need >/dev/null
    case " $need " in *" corosync "*) stop_system_corosync ;; esac
    ;;
  *) echo "usage: tools/packages.sh install|list SET..." >&2; exit 64 ;;
esac
