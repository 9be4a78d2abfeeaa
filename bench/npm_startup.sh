#!/usr/bin/env bash
# What the npm packages cost at start and in memory, side by side in one run: the binary started
# directly, the launcher that `npm install -g` puts on PATH, and `npx -y tolvex@V` with its cache
# warm, each for `--version` and for spawn → `initialize` answered → exit; Node's own start
# (`node -e 0`) beside them, to show what the launcher adds beyond it. Then each one's peak memory
# (the largest process, by /usr/bin/time) and, Linux only, what a server left running holds in all
# the processes its start made. The packages come from a registry of our own on 127.0.0.1, as in
# tests/npm; npx asks it about the version on every start, as it asks the public one.
# Needs hyperfine and node/npm:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_TESTS=OFF
#   cmake --build build-release --target tolvex && bench/npm_startup.sh build-release/tolvex
set -euo pipefail
tolvex=$(realpath "${1:-build-release/tolvex}")
runs=${RUNS:-50}
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(tolvex VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$root/tests/npm/pack.sh" "$work/dist" "$tolvex"
# The registry stops when its input, this script's descriptor, closes.
# shellcheck disable=SC2034  # held open, never written
exec {registry_input}> >(exec node "$root/tests/npm/registry.js" "$work/dist" >"$work/registry.out" 2>/dev/null)
for _ in $(seq 100); do
  grep -q listening "$work/registry.out" 2>/dev/null && break
  sleep 0.1
done
registry=$(sed -n 's/.*listening on //p' "$work/registry.out")
[ -n "$registry" ] || { echo "npm_startup: the registry did not start" >&2; exit 1; }

while read -r name; do unset "$name"; done < <(env | sed -n 's/^\(npm_[^=]*\)=.*/\1/ip')
export HOME=$work/home npm_config_registry=$registry/ npm_config_cache=$work/cache
export npm_config_update_notifier=false npm_config_audit=false npm_config_fund=false
mkdir -p "$HOME"
# `tolvex mcp` starts only with a token; answering initialize needs no service.
export TOLVEX_API_TOKEN=tv_bench TOLVEX_API_URL=http://127.0.0.1:9
npm install -g --prefix "$work/prefix" --loglevel=error "tolvex@$version" >/dev/null
launcher=$work/prefix/bin/tolvex
npx -y "tolvex@$version" --version >/dev/null # warms the cache

initialize='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
printf '%s\n' "$initialize" >"$work/initialize.jsonl"
forms=("direct:$tolvex" "launcher:$launcher" "npx:npx -y tolvex@$version")

echo "## --version (npm $(npm --version), node $(node --version))"
hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/version.json" \
  -n 'node -e 0' 'node -e 0' \
  -n direct "$tolvex --version" -n launcher "$launcher --version" \
  -n npx "npx -y tolvex@$version --version" >/dev/null

echo "## spawn → initialize answered → exit"
hyperfine --shell=none --warmup 5 --runs "$runs" --export-json "$work/mcp.json" \
  -n 'node -e 0' "sh -c 'node -e 0 <$work/initialize.jsonl >/dev/null'" \
  -n direct "sh -c '$tolvex mcp <$work/initialize.jsonl >/dev/null 2>&1'" \
  -n launcher "sh -c '$launcher mcp <$work/initialize.jsonl >/dev/null 2>&1'" \
  -n npx "sh -c 'npx -y tolvex@$version mcp <$work/initialize.jsonl >/dev/null 2>&1'" >/dev/null

# Means, their ratio to the direct binary, and the launcher against node's start plus tolvex's.
node - "$work/version.json" "$work/mcp.json" <<'EOF'
const fs = require('node:fs');
for (const file of process.argv.slice(2)) {
  const means = Object.fromEntries(JSON.parse(fs.readFileSync(file)).results
    .map(({ command, mean, stddev }) => [command, { mean: mean * 1000, stddev: stddev * 1000 }]));
  console.log(`\n${file.endsWith('version.json') ? '--version' : 'initialize'}:`);
  for (const [name, { mean, stddev }] of Object.entries(means)) {
    const ratio = (mean / means.direct.mean).toFixed(1);
    console.log(`  ${name.padEnd(10)} ${mean.toFixed(1).padStart(7)} ms ± ${stddev.toFixed(1)}  ×${ratio} the direct binary`);
  }
  const floor = means['node -e 0'].mean + means.direct.mean;
  const added = (means.launcher.mean / floor - 1) * 100;
  console.log(`  launcher against node's start + tolvex's (${floor.toFixed(1)} ms): ${added >= 0 ? '+' : ''}${added.toFixed(1)}%`);
}
EOF

echo
echo "## peak memory of the largest process (kB, /usr/bin/time -f %M), serving initialize"
for form in "${forms[@]}"; do
  # shellcheck disable=SC2086  # the npx form is several words
  kb=$(/usr/bin/time -f %M ${form#*:} mcp <"$work/initialize.jsonl" 2>&1 >/dev/null | tail -1)
  printf '  %-10s %s\n' "${form%%:*}" "$kb"
done

if [ -d /proc/self ]; then
  echo
  echo "## resident memory of a running server, every process its start made (kB, VmRSS)"
  for form in "${forms[@]}"; do
    marker=npm-bench-$RANDOM$RANDOM
    mkfifo "$work/in.$marker"
    # shellcheck disable=SC2086
    TOLVEX_BENCH_MARKER=$marker ${form#*:} mcp <"$work/in.$marker" >"$work/out.$marker" 2>/dev/null &
    server=$!
    exec {input}>"$work/in.$marker"
    printf '%s\n' "$initialize" >&"$input"
    for _ in $(seq 200); do [ -s "$work/out.$marker" ] && break; sleep 0.05; done
    total=0
    parts=()
    for environ in /proc/[0-9]*/environ; do
      if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qx "TOLVEX_BENCH_MARKER=$marker"; then
        folder=${environ%/environ}
        rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "$folder/status" 2>/dev/null)
        [ -n "$rss" ] || continue
        total=$((total + rss))
        parts+=(" $(basename "$(readlink "$folder/exe")") $rss")
      fi
    done
    exec {input}>&-
    wait "$server"
    joined=$(IFS=,; echo "${parts[*]}")
    printf '  %-10s %6s  (%s)\n' "${form%%:*}" "$total" "${joined# }"
  done
fi
