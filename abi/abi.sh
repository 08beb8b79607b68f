#!/bin/sh
# Records (baseline) or checks (check) the ABI of the library built in
# BUILD_DIR: the exported functions and data and the layouts of the types they
# reach, as declared in the installed headers. Usage: abi/abi.sh check|baseline BUILD_DIR ARCH
#
# check fails on any change to what the baseline holds and on any abidiff
# error; an addition passes with the report, until the baseline is recorded
# again.
set -eu
mode=$1 tree=$2 arch=$3
here=$(cd "$(dirname "$0")" && pwd)
baseline=$here/libvorcm.so.1.$arch.abi
stage=$tree/abi-stage
current=$tree/libvorcm.so.1.$arch.abi

# The headers a host gets, from an install of this build.
rm -rf "$stage"
DESTDIR=$stage cmake --install "$tree" >/dev/null
lib=$(find "$stage" -name libvorcm.so.1 -print -quit)
headers=$(find "$stage" -type d -path '*/include/vorcm' -print -quit)
if [ -z "$lib" ] || [ -z "$headers" ]; then
  echo "abi: no installed library or headers in $stage" >&2
  exit 1
fi
# No paths of this machine in the record: it is compared across machines.
abidw --headers-dir "$headers" --drop-private-types --drop-undefined-syms \
  --no-corpus-path --no-comp-dir-path --no-show-locs --out-file "$current" "$lib"

case $mode in
baseline)
  cp "$current" "$baseline"
  echo "abi: recorded abi/$(basename "$baseline")"
  ;;
check)
  # abidiff's exit bits: 1 error, 2 usage error, 4 a change, 8 a change it
  # knows to be incompatible (only a removed symbol). With additions left out
  # any change is one to the interface that was, and counts as incompatible:
  # a changed layout gives only bit 4.
  status=0
  abidiff --no-added-syms "$baseline" "$current" >"$tree/abidiff.txt" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$tree/abidiff.txt" >&2
    echo "abi: $arch: the interface differs from abi/$(basename "$baseline") (abidiff status $status)" >&2
    exit 1
  fi
  abidiff "$baseline" "$current" >"$tree/abidiff.txt" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$tree/abidiff.txt"
    echo "abi: $arch: additions only; record them with 'make abi-baseline' when they are meant"
  else
    echo "abi: $arch: unchanged"
  fi
  ;;
*)
  echo "usage: abi/abi.sh check|baseline BUILD_DIR ARCH" >&2
  exit 2
  ;;
esac
