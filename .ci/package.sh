#!/bin/sh
# CI: the Debian packages as a user gets them. Builds libvorcm1, libvorcm-dev
# and vorcmd and checks them with lintian; installs them with dpkg; runs the
# installed daemon and tool together; builds a small C host against the
# installed files (pkg-config and the CMake package); checks the installed
# units with systemd-analyze and runs the cluster unit on three nodes of the
# harness; installs the i386 library beside the amd64 one where dpkg knows
# i386 (VORCM_REQUIRE_I386=1: it must); and purges the packages, which must
# stop a daemon started by hand and leave no process and no socket behind,
# so that the machine is left as it was found.
set -eu
cd "$(dirname "$0")/.."

packages="libvorcm1 libvorcm-dev vorcmd"
for pkg in $packages; do
  if dpkg-query -W -f '${db:Status-Status}\n' "$pkg" 2>/dev/null | grep -qv '^not-installed$'; then
    echo "package $pkg is on this machine already; not touching it" >&2
    exit 1
  fi
done

i386=
if dpkg --print-foreign-architectures | grep -qx i386 &&
  dpkg-query -W libc6:i386 libgcc-s1:i386 libstdc++6:i386 >/dev/null 2>&1; then
  i386=1
elif [ -n "${VORCM_REQUIRE_I386:-}" ]; then
  echo "the i386 packages need dpkg's i386 architecture and libc6:i386 libgcc-s1:i386 libstdc++6:i386" >&2
  exit 1
else
  echo "*** dpkg has no i386 architecture with libc6, libgcc-s1 and libstdc++6: no i386 packages" >&2
fi

make deb
[ -z "$i386" ] || make deb-i386
debs=$(ls build/deb/*.deb)
[ -z "$i386" ] || debs="$debs $(ls build/deb-i386/*.deb)"
# shellcheck disable=SC2086  # the packages' paths have no spaces
lintian --fail-on error,warning $debs
# A daemon that runs as root is built with Debian's hardening, which lintian
# only notes.
# shellcheck disable=SC2086
if lintian -I $debs 2>/dev/null | grep -E 'hardening-no-(bindnow|fortify-functions|relro|pie)'; then
  echo "the packages are not built with Debian's hardening flags" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorcm-ci-XXXXXX")
daemon=
cleanup() {
  [ -z "$daemon" ] || { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
  # shellcheck disable=SC2046,SC2086  # names without spaces
  dpkg --purge $(dpkg-query -W -f '${Package}:${Architecture}\n' $packages 2>/dev/null) \
    >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2086
dpkg -i $debs
for pkg in $packages; do dpkg -L "$pkg:$(dpkg --print-architecture)"; done
for path in /usr/share/bash-completion/completions/vorcmctl /usr/share/bash-completion/completions/vorcmd \
  /usr/share/man/man1/vorcmctl.1.gz; do
  [ -e "$path" ] || { echo "$path is not installed" >&2; exit 1; }
done
if [ -n "$i386" ]; then
  for lib in /usr/lib/x86_64-linux-gnu/libvorcm.so.1 /usr/lib/i386-linux-gnu/libvorcm.so.1; do
    [ -e "$lib" ] || { echo "$lib is not installed" >&2; exit 1; }
  done
fi

# The tool's version.
/usr/bin/vorcmctl --version

# The installed tool, through the installed library, asks the installed daemon.
mkdir "$work/run"
/usr/sbin/vorcmd --rundir "$work/run" --foreground &
daemon=$!
tries=0
until [ -S "$work/run/VorbexCMSocketK2" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || { echo "the installed vorcmd did not start" >&2; exit 1; }
  sleep 0.1
done
/usr/bin/vorcmctl --rundir "$work/run" info
kill "$daemon"
wait "$daemon" || { echo "the installed vorcmd did not stop cleanly" >&2; exit 1; }
daemon=

# A host built against the installed files only, and with -m32 against the
# i386 ones.
cc -std=c11 -Wall -Wextra -Werror tests/consumer/consumer.c $(pkg-config --cflags --libs vorcm) \
  -o "$work/host-pc"
"$work/host-pc"
cmake -S tests/consumer -B "$work/host-cmake" >/dev/null
cmake --build "$work/host-cmake" >/dev/null
"$work/host-cmake/consumer"
if [ -n "$i386" ]; then
  cc -m32 -std=c11 -Wall -Wextra -Werror tests/consumer/consumer.c \
    $(PKG_CONFIG_PATH=/usr/lib/i386-linux-gnu/pkgconfig pkg-config --cflags --libs vorcm) -o "$work/host-32"
  "$work/host-32"
fi

# The installed units, with what they name (binaries, corosync.service, the
# manual page), and the cluster unit serving three nodes in its sandbox.
systemd-analyze verify /lib/systemd/system/vorcmd.service /lib/systemd/system/vorcmd-cluster.service
tests/cluster/test_service.sh tests/cluster/harness.sh /lib/systemd/system/vorcmd-cluster.service \
  /usr/bin/vorcmctl

# A daemon started by hand, detached, is stopped by the removal: nothing runs
# on from the removed binary and its socket is gone.
mkdir "$work/run-purge"
/usr/sbin/vorcmd --rundir "$work/run-purge"
[ -S "$work/run-purge/VorbexCMSocketK2" ] || { echo "the detached vorcmd does not listen" >&2; exit 1; }
# shellcheck disable=SC2046,SC2086  # names without spaces
dpkg --purge $(dpkg-query -W -f '${Package}:${Architecture}\n' $packages)
for exe in /proc/[0-9]*/exe; do
  case $(readlink "$exe" 2>/dev/null) in
    /usr/sbin/vorcmd*) echo "a vorcmd runs on after dpkg --purge: ${exe%/exe}" >&2; exit 1 ;;
  esac
done
[ ! -e "$work/run-purge/VorbexCMSocketK2" ] || { echo "the daemon's socket is left after dpkg --purge" >&2; exit 1; }
for pkg in $packages; do
  if dpkg-query -W -f '${db:Status-Status}\n' "$pkg" 2>/dev/null | grep -qv '^not-installed$'; then
    echo "$pkg is still on this machine after dpkg --purge" >&2
    exit 1
  fi
done
for path in /usr/lib/x86_64-linux-gnu/libvorcm.so.1 /usr/lib/i386-linux-gnu/libvorcm.so.1 \
  /usr/sbin/vorcmd /etc/default/vorcmd /lib/systemd/system/vorcmd-cluster.service; do
  [ ! -e "$path" ] || { echo "$path is left after dpkg --purge" >&2; exit 1; }
done
echo "package check passed"
