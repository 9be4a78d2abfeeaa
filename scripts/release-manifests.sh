#!/usr/bin/env bash
# Fills in the package managers' manifests and the MCP registry entry for the release in DIST
# (scripts/release.sh calls it after the artifacts are made):
#
#   scripts/release-manifests.sh DIST
#
# Reads the version from CMakeLists.txt, the project's names and URLs from packaging/project.json
# and each artifact's hash from the file itself; writes DIST/tolvex.rb (Homebrew),
# DIST/winget/*.yaml, DIST/scoop/tolvex.json and DIST/server.json. The bundle's entry in
# server.json is written only when DIST holds the bundle.
set -euo pipefail
cd "$(dirname "$0")/.."
dist=${1:?usage: scripts/release-manifests.sh DIST}

version=$(sed -n 's/^project(tolvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
project=packaging/project.json
field() { jq -r ".$1" "$project"; }
release_url() { field releaseUrl | sed "s|{version}|$1|g; s|{file}|$2|g"; }
sha256() { sha256sum "$1" | cut -d' ' -f1; }

source_file=tolvex-$version-source.tar.gz
windows_file=tolvex-$version-win32-x64.zip
bundle_file=tolvex-$version.mcpb
for file in "$source_file" "$windows_file"; do
  [ -f "$dist/$file" ] || { echo "release-manifests: $dist/$file is missing" >&2; exit 1; }
done
windows_sha256=$(sha256 "$dist/$windows_file")

# Every @NAME@ of a template, replaced; a name left over is an error.
fill() {
  local template=$1 out=$2
  sed -e "s|@VERSION@|$version|g" \
    -e "s|@DESCRIPTION@|$(field description)|g" \
    -e "s|@HOMEPAGE@|$(field homepage)|g" \
    -e "s|@REPOSITORY@|$(field repository)|g" \
    -e "s|@LICENSE@|$(field license)|g" \
    -e "s|@SOURCE_URL@|$(release_url "$version" "$source_file")|g" \
    -e "s|@SOURCE_SHA256@|$(sha256 "$dist/$source_file")|g" \
    -e "s|@WINDOWS_URL@|$(release_url "$version" "$windows_file")|g" \
    -e "s|@WINDOWS_SHA256@|$windows_sha256|g" \
    -e "s|@WINDOWS_SHA256_UPPER@|${windows_sha256^^}|g" \
    -e "s|@RELEASE_URL_PATTERN_WINDOWS@|$(release_url '$version' 'tolvex-$version-win32-x64.zip')|g" \
    "$template" >"$out"
  if grep -n '@[A-Z_0-9]*@' "$out" >&2; then
    echo "release-manifests: $template has a name this script does not fill" >&2
    exit 1
  fi
}

fill packaging/homebrew/tolvex.rb "$dist/tolvex.rb"
mkdir -p "$dist/winget" "$dist/scoop"
for template in packaging/winget/*.yaml; do fill "$template" "$dist/winget/${template##*/}"; done
fill packaging/scoop/tolvex.json "$dist/scoop/tolvex.json"

# The MCP registry's entry: the npm package, and the bundle where there is one.
token_variable='{
  "name": "TOLVEX_API_TOKEN",
  "description": "Tolvex API token (tv_…). Leave unset to use the token saved by tolvex login.",
  "isRequired": false,
  "isSecret": true
}'
bundle='[]'
if [ -f "$dist/$bundle_file" ]; then
  bundle=$(jq -n --arg url "$(release_url "$version" "$bundle_file")" --arg v "$version" \
    --arg sha "$(sha256 "$dist/$bundle_file")" \
    '[{registryType: "mcpb", identifier: $url, version: $v, fileSha256: $sha,
       transport: {type: "stdio"}}]')
fi
jq -n --arg v "$version" --slurpfile p "$project" --argjson token "$token_variable" \
  --argjson bundle "$bundle" '{
  "$schema": "https://static.modelcontextprotocol.io/schemas/2025-12-11/server.schema.json",
  name: $p[0].mcpName,
  title: "Tolvex",
  description: $p[0].description,
  repository: {url: $p[0].repository, source: "github"},
  websiteUrl: $p[0].homepage,
  version: $v,
  packages: ([{
    registryType: "npm", identifier: $p[0].npmName, version: $v, transport: {type: "stdio"},
    packageArguments: [{type: "positional", value: "mcp"}],
    environmentVariables: [$token]
  }] + $bundle)
}' >"$dist/server.json"
echo "release-manifests: $dist/tolvex.rb, $dist/winget/, $dist/scoop/tolvex.json, $dist/server.json" >&2
