#!/usr/bin/env bash
# Runs the command-line, MCP, sign-in and fault suites (tests/cli) against the linux-x64 release
# binary that scripts/release.sh left in DIST/bin, as CI does on every run:
#
#   tests/release/run.sh [GTEST_FILTER]          DIST: dist/, or TOLVEX_DIST
#
# The suites are the native build's cli_tests as they are, not built again: TOLVEX_SUITE_BINARIES
# points them at a folder holding the released binary and the two test-root binaries of the same
# release build (build-portable/linux-x64), made to trust the native build's test root.
set -euo pipefail
cd "$(dirname "$0")/../.."

dist=${TOLVEX_DIST:-dist}
release=build-portable/linux-x64
binary=$dist/bin/linux-x64/tolvex
if [ ! -x "$binary" ] || [ ! -f "$release/CMakeCache.txt" ]; then
  echo "release-suites: no $binary; make it with scripts/release.sh" >&2
  exit 1
fi

cmake --build build --target cli_tests >&2
cmake -S . -B "$release" -DTOLVEX_TEST_ROOT="$PWD/build/tests/test-root/root.pem" >/dev/null
cmake --build "$release" --target tolvex-testroot tolvex-testroot-pem >&2
suite=$PWD/build-portable/suite
rm -rf "$suite"
mkdir -p "$suite"
cp "$binary" "$release/tolvex-testroot" "$release/tolvex-testroot-pem" "$suite/"

# Shards side by side, each printing its failures; the run fails if any shard did.
shards=4
logs=$PWD/build-portable/logs
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for ((i = 0; i < shards; i++)); do
  TOLVEX_SUITE_BINARIES=$suite GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    build/tests/cli_tests --gtest_filter="${1:-*}" --gtest_brief=1 >"$logs/shard-$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
grep -h '^\[  FAILED  \]\|^\[  PASSED  \]\|^\[  SKIPPED \]' "$logs"/*.log | sort | uniq -c >&2 || true
if [ "$failed" -ne 0 ]; then
  echo "release-suites: failures against $binary; logs in ${logs#"$PWD/"}" >&2
  exit 1
fi
echo "release-suites: the suites pass against $binary"
