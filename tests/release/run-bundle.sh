#!/usr/bin/env bash
# Checks what scripts/release.sh left in DIST (dist/, or TOLVEX_DIST) for the desktop hosts and the
# package managers, as CI does on every run: the MCP bundle as a host starts it
# (bundle_test.mjs, against the stand-in of the native build) and the manifests' promises
# (check_manifests.rb).
set -euo pipefail
cd "$(dirname "$0")/../.."

dist=${TOLVEX_DIST:-dist}
version=$(sed -n 's/^project(tolvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
bundle=$dist/tolvex-$version.mcpb
if [ ! -f "$bundle" ]; then
  echo "release-bundle: no $bundle; make it with scripts/release.sh" >&2
  exit 1
fi
scripts/setup.sh mcpb >&2
cmake --build build --target tolvex-standin >&2
node --test-reporter=spec tests/release/bundle_test.mjs "$bundle" build/tests/support/tolvex-standin
ruby tests/release/check_manifests.rb "$dist" "$version"
