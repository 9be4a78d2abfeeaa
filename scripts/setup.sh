#!/usr/bin/env bash
# Installs what is missing, and only that.
#
#   scripts/setup.sh                building tolvex, the unit and black-box tests, the tour
#   scripts/setup.sh GROUP...       the same, plus the named groups of heavier tools:
#     browser    Chromium: the sign-in test in a real browser (tests/e2e; skipped without it)
#     node       Node.js and npm: the MCP SDK interoperability test (tests/interop; skipped
#                without it)
#     memcheck   valgrind: tests/soak/memcheck.sh
#     fuzz       clang 19, its sanitizer runtimes and the LLVM tools: fuzz/run.sh
#     format     clang-format: scripts/format.sh
#     macos      npm (for Zig) and file: scripts/build-macos.sh, the cross build for macOS
#     windows    mingw-w64, wine and zip: scripts/build-windows.sh and the suites under wine
#     curl-variants  Debian's curl source (adding a deb-src line to apt's sources) and the
#                libcurl builds the TLS tests run on besides Debian's (scripts/curl-variants.sh;
#                those tests skip themselves without them). Debian only.
#     node22     npm 12 and the Node 22 it needs, from the npm registry, into
#                ~/.cache/tolvex/node22 (outside the clone, once per machine): the npm packages'
#                test runs with npm 12 besides the system's npm (tests/npm; skipped without it)
#     mcpb       the MCP bundle tool (from npm into ~/.cache/tolvex/mcpb) and Ruby: the bundle
#                (scripts/bundle.sh) and the checks of the release's manifests
#     release    the LLVM tools (the Mach-O checks of scripts/release.sh)
#     arm64      qemu-user and Debian's arm64 libc and libcurl beside this machine's (adding arm64
#                to dpkg's architectures): the arm64 release binary's run (tests/release/arm64.sh;
#                skipped without them). Debian only.
#   scripts/setup.sh --extras       every group (what .ci/run needs); curl-variants and arm64
#                                   only in CI (CI=true), since they change apt's configuration
#
# scripts/test.sh asks for browser and node, since its whole suite uses them; fuzz/run.sh for
# fuzz; .ci/run for everything. scripts/tour.sh and scripts/run.sh ask for no group.
set -euo pipefail

all_groups=(browser node memcheck fuzz format macos windows curl-variants node22 mcpb release
  arm64)
extras=(browser node memcheck fuzz format macos windows node22 mcpb release)
if [ "${CI:-}" = true ]; then extras+=(curl-variants arm64); fi

debian_base=(
  g++ cmake ninja-build pkg-config ca-certificates curl jq
  libcurl4-openssl-dev nlohmann-json3-dev libfast-float-dev libssl-dev
  googletest libgtest-dev libgmock-dev
  # libcurls whose TLS library cannot take roots as PEM text, for the TLS tests, and NSS's
  # headers for the test's own NSS certificate database
  libcurl3-gnutls libcurl3-nss libnss3-dev
)
brew_base=(cmake ninja pkg-config curl jq nlohmann-json fast_float googletest openssl@3)

# The packages of one group; Homebrew has no counterpart of some.
debian_group() {
  case "$1" in
    browser) echo chromium ;;
    node) command -v npm >/dev/null 2>&1 || echo nodejs npm ;;  # keep a Node from elsewhere
    memcheck) echo valgrind ;;
    fuzz) echo clang-19 libclang-rt-19-dev llvm ;;
    format) echo clang-format ;;
    macos) echo file && (command -v npm >/dev/null 2>&1 || echo nodejs npm) ;;
    windows) echo g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 zip ;;
    curl-variants) echo dpkg-dev make gcc libssl-dev libgnutls28-dev ;;
    node22) command -v npm >/dev/null 2>&1 || echo nodejs npm ;;
    mcpb) (command -v npm >/dev/null 2>&1 || echo nodejs npm) && echo ruby unzip ;;
    release) echo llvm ;;
    arm64) echo qemu-user libc6:arm64 libcurl4:arm64 ;;
  esac
}
brew_group() {
  case "$1" in
    node | node22) command -v npm >/dev/null 2>&1 || echo node ;;
    format) echo clang-format ;;
  esac
}

groups=()
for arg in "$@"; do
  case "$arg" in
    --extras) groups+=("${extras[@]}") ;;
    browser | node | memcheck | fuzz | format | macos | windows | curl-variants | node22 | mcpb | \
      release | arm64)
      groups+=("$arg")
      ;;
    *)
      echo "setup: unknown group '$arg' (groups: ${all_groups[*]}, or --extras)" >&2
      exit 2
      ;;
  esac
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if command -v apt-get >/dev/null 2>&1; then
  wanted=("${debian_base[@]}")
  for group in ${groups[@]+"${groups[@]}"}; do
    # shellcheck disable=SC2207  # package names have no spaces
    wanted+=($(debian_group "$group"))
  done
  # shellcheck disable=SC2076  # a literal match
  if [[ " ${groups[*]-} " =~ " arm64 " ]] &&
    ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
  fi
  missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
elif command -v brew >/dev/null 2>&1; then
  wanted=("${brew_base[@]}")
  for group in ${groups[@]+"${groups[@]}"}; do
    # shellcheck disable=SC2207
    wanted+=($(brew_group "$group"))
  done
  for p in "${wanted[@]}"; do
    brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"
  done
else
  echo "setup: neither apt-get nor brew found; install a C++23 compiler, CMake, libcurl, nlohmann-json, fast_float and GoogleTest by hand" >&2
  exit 1
fi

# After the packages: the libcurl variants, fetched and built once per version of Debian's curl,
# and the npm tools (npm 12 with its Node, the MCP bundle tool), fetched once.
mcpb_version=2.1.2
for group in ${groups[@]+"${groups[@]}"}; do
  if [ "$group" = node22 ]; then
    node22=${XDG_CACHE_HOME:-$HOME/.cache}/tolvex/node22
    if ! PATH="$node22/node_modules/.bin:$PATH" npm --version 2>/dev/null | grep -q '^12\.'; then
      echo "installing: node@22 npm@12 into $node22"
      npm install --prefix "$node22" --no-save --no-audit --no-fund --loglevel=error node@22 npm@12
    fi
  fi
  if [ "$group" = mcpb ]; then
    prefix=${XDG_CACHE_HOME:-$HOME/.cache}/tolvex/mcpb
    if [ "$(cat "$prefix/version" 2>/dev/null)" != "$mcpb_version" ]; then
      echo "installing: @anthropic-ai/mcpb@$mcpb_version into $prefix" >&2
      npm install --prefix "$prefix" --no-save --no-audit --no-fund --loglevel=error \
        "@anthropic-ai/mcpb@$mcpb_version" >&2
      echo "$mcpb_version" >"$prefix/version"
    fi
  fi
  if [ "$group" = curl-variants ]; then
    if ! command -v apt-get >/dev/null 2>&1; then
      echo "setup: curl-variants needs Debian's curl source; skipped on this system" >&2
      continue
    fi
    bash "$(dirname "$0")/curl-variants.sh" fetch
    bash "$(dirname "$0")/curl-variants.sh" build ca-fallback multi-backend
  fi
done
