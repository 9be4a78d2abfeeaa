#!/usr/bin/env bash
# A walk through tolvex's three faces against the stand-in service, as a user would see them:
# sign in through the web page, work-session commands, then an MCP conversation over stdio.
# Installs what is missing (none of the heavier tools that some tests use) and builds the two
# programs it runs first, in build-tour/.
# Leaves your real credentials alone (a temporary HOME is used) and stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
dir=$(scripts/build.sh --tour | tail -n 1)
tolvex=$PWD/$dir/tolvex
standin=$PWD/$dir/tests/support/tolvex-standin

work=$(mktemp -d)
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. tests/support/standin.sh
start_standin "$work/standin.log" "$standin" --port 0

# The "browser": follows the web app's redirect back to the terminal's loopback callback.
mkdir -p "$work/bin" "$work/home"
cat >"$work/bin/xdg-open" <<'SH'
#!/bin/sh
curl -sL -o /dev/null "$1" &
SH
cp "$work/bin/xdg-open" "$work/bin/open"
chmod +x "$work/bin/xdg-open" "$work/bin/open"

export HOME=$work/home PATH="$work/bin:$PATH" TOLVEX_APP_URL=$base TOLVEX_API_URL=$base
unset TOLVEX_API_TOKEN

tolvex() { "$tolvex" "$@"; }
step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
show() { step "$*"; "$@"; }

echo "stand-in service: $base (temporary HOME: $HOME)"

show tolvex login
unset TOLVEX_API_URL  # from here on the stored api_url is used

show cat "$HOME/.config/tolvex/credentials"
show tolvex start Write the quarterly report
show tolvex status
show tolvex pause
show tolvex status
show tolvex resume
show tolvex stop
show tolvex status
show tolvex whoami

# The agent face: one JSON-RPC message per line over stdio.
step "tolvex mcp   (→ sent by the agent host, ← answered by tolvex)"
coproc MCP { tolvex mcp 2>"$work/mcp.err"; }
mcp_pid=$MCP_PID  # bash unsets MCP_PID as soon as the coprocess has ended
# An answer on one line, with a tool result's text (itself indented JSON) shown below it and a
# tool list cut down to the names.
pretty() {
  local reply
  reply=$(cat)
  printf '%s' "$reply" | jq -c 'if .result.content then .result.content[0].text = "<the tool result, below>" else . end
    | if .result.tools then .result.tools |= map(.name) else . end'
  printf '%s' "$reply" | jq -r '.result.content[0].text // empty' | sed 's/^/     /'
}
call() {
  printf '%s\n' "$1" >&"${MCP[1]}"
  printf '→ %s\n' "$1"
  IFS= read -r reply <&"${MCP[0]}"
  printf '← '
  printf '%s' "$reply" | pretty
}
call '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"tour","version":"1"}}}'
printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&"${MCP[1]}"
call '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
call '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"start_session","arguments":{"intent":"Refactor the billing module","external_id":"tour-1"}}}'
session=$(printf '%s' "$reply" | jq -r '.result.content[0].text | fromjson | .data.session_id')
call '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"report_usage","arguments":{"model":"claude-opus-4-8","input_tokens":12000,"output_tokens":3400,"session_id":"'"$session"'"}}}'
call '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"close_session","arguments":{"session_id":"'"$session"'","summary":"Split billing into three modules; tests pass."}}}'
exec {MCP[1]}>&-
wait "$mcp_pid" || true
printf '(standard error of tolvex mcp: %s)\n' "$(cat "$work/mcp.err")"

show tolvex logout
echo
echo "tour complete"
