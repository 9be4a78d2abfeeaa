#!/usr/bin/env bash
# A dead network path ends a tool call in bounded time, and the call after it works on a new
# connection. The service lives in a network namespace of its own, joined to the server's by a
# veth pair; taking the service's end down drops every packet silently, as a NAT or Wi-Fi change
# does to a kept-alive connection. Skips itself where network namespaces cannot be made.
#   dead_path.sh TOLVEX STANDIN
set -euo pipefail

skip() {
  echo "dead_path skipped: $*"
  exit 77
}

if [ -z "${DEAD_PATH_INSIDE:-}" ]; then
  for tool in unshare nsenter ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --net true 2>/dev/null || skip "network namespaces are not allowed here"
  exec unshare --net env DEAD_PATH_INSIDE=1 bash "$0" "$@"
fi

tolvex=$1
standin=$2
work=$(mktemp -d)
host_pid=
standin_pid=
cleanup() {
  [ -n "${MCP_PID:-}" ] && kill "$MCP_PID" 2>/dev/null
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The service's host: a second namespace, held open by a sleeping process.
unshare --net sleep 600 &
host_pid=$!
sleep 0.2
on_host() { nsenter -t "$host_pid" -n "$@"; }

ip link set lo up
ip link add name tvx-client type veth peer name tvx-service 2>/dev/null || skip "no veth devices"
ip link set tvx-service netns "$host_pid"
ip addr add 10.203.0.1/30 dev tvx-client
ip link set tvx-client up
on_host ip link set lo up
on_host ip addr add 10.203.0.2/30 dev tvx-service
on_host ip link set tvx-service up

. "$(dirname "$0")/../support/standin.sh"
start_standin "$work/standin.log" on_host "$standin" --address 10.203.0.2 --port 0

export TOLVEX_API_URL=$base TOLVEX_API_TOKEN=tv_test_workspace
coproc MCP { exec "$tolvex" mcp 2>"$work/mcp.err"; }

whoami='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}}'
ping='{"jsonrpc":"2.0","id":2,"method":"ping"}'
send() { printf '%s\n' "$1" >&"${MCP[1]}"; }
receive() {
  IFS= read -r -t 300 reply <&"${MCP[0]}" || { echo "no answer"; cat "$work/mcp.err"; exit 1; }
}
expect() {
  case "$reply" in
    *"$1"*) ;;
    *) echo "expected $1 in: $reply"; exit 1 ;;
  esac
}

send "$whoami"
receive
expect '"isError":false'

on_host ip link set tvx-service down  # from here every packet is dropped
start=$SECONDS
send "$whoami"
send "$ping"
receive
elapsed=$((SECONDS - start))
expect '"text":"error: GET /v1/me failed: '
receive
expect '"id":2,"jsonrpc":"2.0","result":{}'
# About two minutes at most, though nothing ever answers: no request time-out is involved.
if [ "$elapsed" -gt 150 ]; then
  echo "the dead path took ${elapsed}s to be noticed"
  exit 1
fi

on_host ip link set tvx-service up
send "$whoami"
receive
expect '"isError":false'
echo "dead path noticed after ${elapsed}s; the next call worked"
