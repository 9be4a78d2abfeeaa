#!/usr/bin/env bash
# Whole-process start-up cost of the commands that never touch the network, against a trivial
# C++ program built the same way. Needs hyperfine and a release build with the benchmarks:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_BENCH=ON
#   cmake --build build-release && bench/startup.sh build-release
set -euo pipefail
dir=${1:-build-release}
tolvex=$dir/tolvex
trivial=$dir/bench/trivial
hyperfine -N -i --warmup 20 --runs "${RUNS:-300}" \
  "$trivial" "$tolvex --version" "$tolvex" "$tolvex start" \
  --export-markdown "${OUT:-/dev/stdout}"
