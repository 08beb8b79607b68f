#!/bin/sh
# One line a suite from the results its ctest wrote (--output-junit
# DIR/SUITE.xml), then the names of the tests that failed; exits 1 when
# any did.   Usage: tests/summary.sh DIR
set -eu
status=0
for results in "$1"/*.xml; do
  [ -e "$results" ] || continue
  suite=$(basename "$results" .xml)
  # ctest writes each test's element on a line of its own, the output it
  # captured escaped within it.
  awk -v suite="$suite" '
    /^\t<testcase / {
      name = $0; sub(/.* name="/, "", name); sub(/".*/, "", name)
      state = $0; sub(/.* status="/, "", state); sub(/".*/, "", state)
      if (state == "run") passed++
      else if (state == "fail") failed[++nfailed] = name
      else skipped++
    }
    END {
      printf "%s: %d passed, %d failed, %d skipped\n", suite, passed, nfailed, skipped
      for (i = 1; i <= nfailed; i++) printf "  failed: %s\n", failed[i]
      exit nfailed > 0
    }' "$results" || status=1
done
exit "$status"
