#!/usr/bin/env bash
# The README's test command: ctest on a preset, then every skipped test named
# at the end. A skipped test fails the run, since a green run should mean
# every test ran; ORVO_TEST_ALLOW_SKIPS=1 lets a machine without a browser or
# without root run the rest on purpose (the skips are still named).
#
#   scripts/run-tests.sh PRESET JOBS
set -uo pipefail
preset=$1
jobs=$2
log=$(mktemp)
trap 'rm -f "$log"' EXIT

ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}

# ctest lists the tests that did not run after its summary, skipped ones as
# "<number> - <name> (Skipped)" (GoogleTest's GTEST_SKIP, mapped by
# gtest_discover_tests).
skipped=$(grep -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" | sed -E 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/')
count=0
[ -n "$skipped" ] && count=$(printf '%s\n' "$skipped" | wc -l)
echo
if [ "$count" -eq 0 ]; then
  echo "run-tests ($preset): no test skipped"
  exit "$rc"
fi
echo "run-tests ($preset): $count skipped:"
printf '%s\n' "$skipped" | sed 's/^/  /'
if [ "${ORVO_TEST_ALLOW_SKIPS:-}" = "1" ]; then
  echo "run-tests ($preset): skips allowed by ORVO_TEST_ALLOW_SKIPS=1"
  exit "$rc"
fi
echo "run-tests ($preset): a skipped test fails the run; set ORVO_TEST_ALLOW_SKIPS=1 to run without what they need on purpose"
[ "$rc" -ne 0 ] && exit "$rc"
exit 1
