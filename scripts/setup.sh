#!/usr/bin/env bash
# Installs what building and testing tolvex needs, only when something is missing.
set -euo pipefail

debian_packages=(
  g++ cmake ninja-build pkg-config ca-certificates curl
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  googletest libgtest-dev libgmock-dev
  chromium
  valgrind
  clang-19 libclang-rt-19-dev llvm
)
brew_packages=(cmake ninja pkg-config curl nlohmann-json googletest openssl@3)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if command -v apt-get >/dev/null 2>&1; then
  missing=()
  # Node.js runs the MCP SDK interoperability test; a machine that has it from elsewhere keeps it.
  command -v npm >/dev/null 2>&1 || debian_packages+=(nodejs npm)
  for p in "${debian_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
elif command -v brew >/dev/null 2>&1; then
  for p in "${brew_packages[@]}"; do
    brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"
  done
else
  echo "setup: neither apt-get nor brew found; install a C++23 compiler, CMake, libcurl, nlohmann-json and GoogleTest by hand" >&2
  exit 1
fi
