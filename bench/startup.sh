#!/usr/bin/env bash
# Whole-process start-up cost against a trivial C++ program built the same way: the commands that
# never touch the network, and spawn → `initialize` answered → exit of `tolvex mcp`. Then, apart,
# the one-time cost of the first tool call (loading libcurl, connecting), against the stand-in.
# Needs hyperfine and a release build with the tests and benchmarks:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_BENCH=ON
#   cmake --build build-release && bench/startup.sh build-release
set -euo pipefail
dir=$(cd "${1:-build-release}" && pwd)
tolvex=$dir/tolvex
trivial=$dir/bench/trivial
standin=$dir/tests/support/tolvex-standin
runs=${RUNS:-300}

work=$(mktemp -d)
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

initialize='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
whoami='{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}}'
printf '%s\n' "$initialize" >"$work/initialize.jsonl"
printf '%s\n%s\n' "$initialize" "$whoami" >"$work/first-call.jsonl"

. "$(dirname "$0")/../tests/support/standin.sh"
start_standin "$work/standin.log" "$standin" --port 0
export TOLVEX_API_URL=$base
export TOLVEX_API_TOKEN=tv_test_workspace

echo "## Start-up (the floor is the trivial program)"
hyperfine -N -i --warmup 20 --runs "$runs" \
  "$trivial" "$tolvex --version" "$tolvex" "$tolvex start" \
  --export-markdown "$work/commands.md" >/dev/null
cat "$work/commands.md"

echo
echo "## spawn → initialize answered → exit, through sh on both sides"
hyperfine -i --shell=none --warmup 20 --runs "$runs" \
  "sh -c '$trivial <$work/initialize.jsonl >/dev/null'" \
  "sh -c '$tolvex mcp <$work/initialize.jsonl >/dev/null 2>&1'" \
  --export-markdown "$work/mcp.md" >/dev/null
cat "$work/mcp.md"

echo
echo "## The first tool call's one-time cost (plain HTTP to the stand-in)"
hyperfine -i --shell=none --warmup 10 --runs "$((runs / 3))" \
  "sh -c '$tolvex mcp <$work/initialize.jsonl >/dev/null 2>&1'" \
  "sh -c '$tolvex mcp <$work/first-call.jsonl >/dev/null 2>&1'" \
  --export-markdown "$work/first-call.md" >/dev/null
cat "$work/first-call.md"
