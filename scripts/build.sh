#!/usr/bin/env bash
# Configures and builds tolvex with warnings as errors. --sanitize builds under ASan and UBSan.
# Prints the build directory on the last line.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DTOLVEX_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-sanitize
  flags+=(-DTOLVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" "${flags[@]}" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" >&2
echo "$dir"
