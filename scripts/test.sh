#!/usr/bin/env bash
# Installs what is missing (Chromium and Node.js too: the suite drives a real browser and the MCP
# SDK), builds with warnings as errors and runs every test through CTest.
# --sanitize does the same under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh browser node
dir=$(scripts/build.sh "$@" | tail -n 1)
# The libcurl variants the TLS tests also run on, from Debian's curl source where setup.sh fetched
# it (scripts/setup.sh curl-variants); without it those tests skip themselves.
if bash scripts/curl-variants.sh source >/dev/null 2>&1; then
  bash scripts/curl-variants.sh build ca-fallback multi-backend
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The npm packages' tests check the JavaScript launcher and npm, which the sanitizers do not see:
# they run once, in the normal build.
skip=()
[ "${1:-}" = --sanitize ] && skip=(--exclude-regex '^npm_')
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" \
  ${skip[@]+"${skip[@]}"}
