#!/bin/sh
# tests/summary.sh on the results of a real ctest run: a suite of a test
# that passes, one that fails and one that skips, and a suite that passes.
#   test_summary.sh SUMMARY CMAKE CTEST
set -eu
summary=$1 cmake=$2 ctest=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$work/src"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(summary NONE)
enable_testing()
add_test(NAME passes COMMAND ${CMAKE_COMMAND} -E true)
add_test(NAME fails COMMAND ${CMAKE_COMMAND} -E false)
add_test(NAME skips COMMAND sh -c "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME "also passes" COMMAND ${CMAKE_COMMAND} -E true)
CMAKE
"$cmake" -S "$work/src" -B "$work/build" >/dev/null
"$ctest" --test-dir "$work/build" --output-junit "$work/results/mixed.xml" >/dev/null 2>&1 || true
"$ctest" --test-dir "$work/build" -R passes --output-junit "$work/results/clean.xml" >/dev/null

rc=0
out=$("$summary" "$work/results") || rc=$?
expected="clean: 2 passed, 0 failed, 0 skipped
mixed: 2 passed, 1 failed, 1 skipped
  failed: fails"
[ "$out" = "$expected" ] || fail "the summary reads:
$out
instead of:
$expected"
[ "$rc" = 1 ] || fail "exit status $rc with a failed test"

rm "$work/results/mixed.xml"
"$summary" "$work/results" >/dev/null || fail "exit status $? with every test passed"
echo "passed"
