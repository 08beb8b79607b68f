#!/bin/sh
# Runs the channel benchmarks. Usage: bench/run.sh BUILD_DIR [benchmark arguments]
set -eu
bin="$1/bench/bench_channel"
shift
"$bin" "$@" 2>/dev/null  # the library's diagnostic lines go to stderr
