#!/usr/bin/env bash
# The npm packages' tests:
#   tests/npm/run.sh launcher                  the launcher without npm (launcher.test.js)
#   tests/npm/run.sh packages TOLVEX STANDIN   end to end (e2e.test.js), packed from TOLVEX for
#                                              this machine's platform (dummy files for the
#                                              others), with the system's npm and with npm 12
# npm 12 runs on the Node 22 that `scripts/setup.sh node22` puts outside the clone; without it
# that run is skipped, saying so, except in CI. Exits 77 (skipped) without node and npm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "npm tests skipped: node and npm are not installed (scripts/setup.sh node)"
  exit 77
fi
if [ "${1:-}" = launcher ]; then
  exec node --test "$here/launcher.test.js"
fi
if [ "${1:-}" != packages ] || [ $# -ne 3 ]; then
  echo "usage: tests/npm/run.sh launcher | packages TOLVEX STANDIN" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/pack.sh" "$work/dist" "$2"
export TOLVEX_NPM_DIST=$work/dist TOLVEX_STANDIN=$3
TOLVEX_VERSION=$(sed -n 's/^project(tolvex VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
export TOLVEX_VERSION

echo "## npm $(npm --version) on node $(node --version)"
node --test --test-concurrency=1 "$here/e2e.test.js"

node22=${XDG_CACHE_HOME:-$HOME/.cache}/tolvex/node22/node_modules/.bin
if PATH="$node22:$PATH" npm --version 2>/dev/null | grep -q '^12\.'; then
  echo "## npm $(PATH="$node22:$PATH" npm --version) on node $(PATH="$node22:$PATH" node --version)"
  PATH="$node22:$PATH" node --test --test-concurrency=1 "$here/e2e.test.js"
elif [ "${CI:-}" = true ]; then
  echo "npm_packages: npm 12 is missing in CI (scripts/setup.sh node22)" >&2
  exit 1
else
  echo "npm 12 skipped: not installed (scripts/setup.sh node22 puts it outside the clone)"
fi
