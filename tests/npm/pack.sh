#!/usr/bin/env bash
# Packs the npm packages into DIST with TOLVEX as this machine's platform binary and dummy files
# for the other platforms, as the tests and the benchmark need them:
#   tests/npm/pack.sh DIST TOLVEX
set -euo pipefail
dist=$1
tolvex=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
platform=$(node -p 'process.platform + "-" + process.arch')
for target in linux-x64 linux-arm64 darwin-arm64 darwin-x64; do
  mkdir -p "$dist/bin/$target"
  printf '#!/bin/sh\necho "not a tolvex for this machine" >&2; exit 1\n' >"$dist/bin/$target/tolvex"
done
mkdir -p "$dist/bin/win32-x64"
touch "$dist/bin/win32-x64/tolvex.exe" "$dist/bin/win32-x64/libcurl-4.dll"
# Without its debug information the binary packs and installs as the release's would.
objcopy --strip-debug "$tolvex" "$dist/bin/$platform/tolvex" 2>/dev/null ||
  cp "$tolvex" "$dist/bin/$platform/tolvex"
bash "$root/scripts/npm-pack.sh" "$dist" >/dev/null
