#!/bin/sh
# Runs the fuzz targets built in BUILD_DIR.
#   run.sh fuzz BUILD_DIR SECONDS     each target for SECONDS, from the committed corpus;
#                                     new inputs go to BUILD_DIR/corpus/<target>
#   run.sh replay BUILD_DIR SECONDS   every committed input once, then each target
#                                     for SECONDS (CI): a crash found once stays a test
# A crash leaves its input in BUILD_DIR/artifacts/; copy it into
# fuzz/corpus/<target>/ once fixed, so that the replay keeps it.
set -eu
mode=$1 build=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/artifacts"
status=0
for target in fuzz_request fuzz_reply fuzz_config fuzz_peer; do
  seeds="$here/corpus/$target"
  work="$build/corpus/$target"
  mkdir -p "$work"
  if [ "$mode" = replay ]; then
    echo "== $target: replaying $(ls "$seeds" | wc -l) inputs"
    "$build/$target" -runs=0 -timeout=30 "$seeds" >"$build/$target.replay.log" 2>&1 ||
      { tail -n 40 "$build/$target.replay.log"; status=1; continue; }
  fi
  echo "== $target: fuzzing for $seconds s"
  # -timeout: a hang of more than 30 s is a fault; the join waits at most a few seconds.
  "$build/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" >"$build/$target.log" 2>&1 ||
    { tail -n 40 "$build/$target.log"; status=1; continue; }
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' "$build/$target.log" || true
done
exit $status
