#!/usr/bin/env bash
# Makes the npm packages of the version in CMakeLists.txt from release binaries:
#
#   scripts/npm-pack.sh DIST
#
# reads DIST/bin/<platform>/tolvex (tolvex.exe and libcurl-4.dll for win32-x64) for linux-x64,
# linux-arm64, darwin-arm64, darwin-x64 and win32-x64, and writes into DIST the launcher's tarball
# tolvex-V.tgz and one tolvex-cli-<platform>-V.tgz per platform. Prints their names.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || {
  echo "usage: scripts/npm-pack.sh DIST" >&2
  exit 2
}
dist=$(cd "$1" && pwd)
version=$(sed -n 's/^project(tolvex VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || {
  echo "npm-pack: no version in CMakeLists.txt" >&2
  exit 1
}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
node "$root/packaging/npm/stage.js" "$stage" "$version" "$dist/bin"
for package in "$stage"/*/; do
  # npm's own cache stays untouched, and nothing is asked of a registry.
  (cd "$package" && npm pack --pack-destination "$dist" --cache "$stage/.cache" --offline \
    --loglevel=error --json) | node -e '
      let text = ""; process.stdin.on("data", (c) => (text += c));
      process.stdin.on("end", () => console.log(JSON.parse(text)[0].filename));'
done
