#!/bin/sh
# Runs the channel benchmarks, measures the daemon's memory with many slow
# connections, then a restart's steps into a large state.
# Usage: bench/run.sh BUILD_DIR [benchmark arguments]
set -eu
build="$1"
shift
"$build/bench/bench_channel" "$@" 2>/dev/null  # the library's diagnostic lines go to stderr
# Without the per-user limit, so that every connection is held.
"$build/bench/bench_slow_connections" "$build/tools/vorcmd/vorcmd" 10000 --max-connections-per-user 0
"$build/bench/bench_transfer"
