#!/bin/bash
# The bash completion of vorcmctl and vorcmd, against the built programs:
# what bash offers after what is typed.
#   test_completion.sh COMPLETION_DIR VORCMCTL VORCMD
set -eu
DIR=$1
PATH=$(dirname "$2"):$(dirname "$3"):$PATH
. "$DIR/vorcmctl"
. "$DIR/vorcmd"
status=0
# offers LINE... :: WORD...: completing the last word of LINE offers WORDs, in any order.
offers() {
  local words=() want=() got
  while [ "$1" != :: ]; do words+=("$1"); shift; done
  shift
  want=("$@")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  "_${words[0]}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
  if [ "$got" != "$(printf '%s\n' "${want[@]}" | sort | paste -sd ' ')" ]; then
    echo "FAIL: '${words[*]}' offers '$got', not '${want[*]}'"
    status=1
  fi
}
offers vorcmctl st :: status
offers vorcmctl "" :: info nodes node-number group join register public-data status events metrics evict top
offers vorcmctl --ti :: --timeout
offers vorcmctl --json status --w :: --watch
offers vorcmctl status -- :: --groups --watch --live --json --timeout --help
offers vorcmctl join g --m :: --member
offers vorcmctl events --s :: --since
offers vorcmctl --rundir /nonexistent-dir-of-no-one/ :: 
offers vorcmd --check :: --check-config
offers vorcmd --backend "" :: local corosync
[ "$status" = 0 ] && echo "PASS"
exit "$status"
