#!/usr/bin/env bash
# Installs what is missing, builds tolvex and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=$(scripts/build.sh | tail -n 1)
exec "$dir/tolvex" "$@"
