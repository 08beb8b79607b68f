#!/bin/sh
# Runs the channel benchmarks, measures the daemon's memory with many slow
# connections and with a status dump, then a restart's steps into a large state.
# Usage: bench/run.sh BUILD_DIR [benchmark arguments]
set -eu
build="$1"
shift
"$build/bench/bench_channel" "$@" 2>/dev/null  # the library's diagnostic lines go to stderr
# Without the per-user limit, so that every connection is held.
"$build/bench/bench_slow_connections" "$build/tools/vorcmd/vorcmd" 10000 --max-connections-per-user 0
# A status dump over 50 000 groups, read whole, and asked for by 100 readers that never read.
"$build/bench/bench_status_dump" "$build/tools/vorcmd/vorcmd" 50000 100
"$build/bench/bench_transfer"
