#!/usr/bin/env bash
# Runs the linux-arm64 release binary that scripts/release.sh left in DIST/bin under Debian's
# qemu-user, with Debian's arm64 libc and libcurl, against the stand-in (tests/release/smoke.mjs),
# as CI does on every run:
#
#   tests/release/arm64.sh          DIST: dist/, or TOLVEX_DIST
#
# Skips itself (status 77) where qemu-aarch64 or the arm64 libcurl is missing: they come with
# `scripts/setup.sh arm64`, which changes apt's configuration, so only CI installs them unasked.
set -euo pipefail
cd "$(dirname "$0")/../.."

dist=${TOLVEX_DIST:-dist}
binary=$dist/bin/linux-arm64/tolvex
if ! command -v qemu-aarch64 >/dev/null 2>&1 || [ ! -e /usr/lib/aarch64-linux-gnu/libcurl.so.4 ]; then
  echo "release-arm64: skipped: no qemu-aarch64 or arm64 libcurl; install them with: scripts/setup.sh arm64" >&2
  exit 77
fi
[ -x "$binary" ] || {
  echo "release-arm64: no $binary; make it with scripts/release.sh" >&2
  exit 1
}
cmake --build build --target tolvex-standin >&2
version=$(sed -n 's/^project(tolvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
TOLVEX_STANDIN=$PWD/build/tests/support/tolvex-standin node tests/release/smoke.mjs "$version" \
  qemu-aarch64 "$binary"
