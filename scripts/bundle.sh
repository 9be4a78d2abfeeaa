#!/usr/bin/env bash
# Makes the MCP bundle of a release, the one-click install of desktop agent hosts:
#
#   scripts/bundle.sh DIST
#
# DIST/bin/<target>/ holds each platform's binary (scripts/release.sh lays them out); DIST/bin's
# linux-x64 one must run here, since the manifest's tools are asked of it. The bundle is a `node`
# bundle, because desktop hosts run those with a Node of their own on every platform: the launcher
# is the npm launcher's two modules under packaging/mcpb/launch.js. Writes DIST/tolvex-V.mcpb after
# `mcpb validate`; the mcpb tool comes from npm into ~/.cache/tolvex/mcpb (scripts/setup.sh mcpb).
set -euo pipefail
cd "$(dirname "$0")/.."
dist=$(cd "${1:?usage: scripts/bundle.sh DIST}" && pwd)

version=$(sed -n 's/^project(tolvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
scripts/setup.sh mcpb >&2
mcpb=${XDG_CACHE_HOME:-$HOME/.cache}/tolvex/mcpb/node_modules/.bin/mcpb
stage=$dist/mcpb-stage
rm -rf "$stage"
mkdir -p "$stage/lib"
cp packaging/mcpb/launch.js "$stage/"
cp packaging/npm/launcher/lib/platform.js packaging/npm/launcher/lib/run.js "$stage/lib/"
cp -R "$dist/bin" "$stage/bin"
node packaging/mcpb/manifest.js "$stage/manifest.json" "$version" "$dist/bin/linux-x64/tolvex"
"$mcpb" validate "$stage/manifest.json" >&2
rm -f "$dist/tolvex-$version.mcpb"
"$mcpb" pack "$stage" "$dist/tolvex-$version.mcpb" >&2
rm -rf "$stage"
echo "bundle: $dist/tolvex-$version.mcpb" >&2
