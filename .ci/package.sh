#!/bin/sh
# CI: the Debian package as a user gets it. Builds it, installs it with dpkg,
# runs the installed daemon and tool together, builds a small C host against
# the installed files (pkg-config and the CMake package), and removes the
# package again, so that the machine is left as it was found.
set -eu
cd "$(dirname "$0")/.."

if dpkg -s vorcm >/dev/null 2>&1; then
  echo "package vorcm is installed already; not touching it" >&2
  exit 1
fi
make deb
work=$(mktemp -d "${TMPDIR:-/tmp}/vorcm-ci-XXXXXX")
daemon=
cleanup() {
  [ -z "$daemon" ] || { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
  dpkg --purge vorcm >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i build/deb/vorcm_*.deb
dpkg -L vorcm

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

# A host built against the installed files only.
cc -std=c11 -Wall -Wextra -Werror tests/consumer/consumer.c $(pkg-config --cflags --libs vorcm) \
  -o "$work/host-pc"
"$work/host-pc"
cmake -S tests/consumer -B "$work/host-cmake" >/dev/null
cmake --build "$work/host-cmake" >/dev/null
"$work/host-cmake/consumer"

dpkg --purge vorcm
if dpkg -s vorcm >/dev/null 2>&1 || [ -e /usr/lib/x86_64-linux-gnu/libvorcm.so.1 ]; then
  echo "vorcm is still installed after dpkg --purge" >&2
  exit 1
fi
echo "package check passed"
