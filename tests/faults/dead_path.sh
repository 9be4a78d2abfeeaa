#!/usr/bin/env bash
# A dead network path ends a tool call in bounded time, and the call after it works on a new
# connection. The service lives in a network namespace of its own, joined to the client's by a
# veth pair; taking the service's end down drops every packet silently, as a NAT or Wi-Fi change
# does to a kept-alive connection. Skips itself where network namespaces cannot be made, and
# fails when any process is left in the namespaces it made.
#   dead_path.sh TOLVEX STANDIN
set -euo pipefail

skip() {
  echo "dead_path skipped: $*"
  exit 77
}

# The network namespaces some process is in, one "net:[inode]" a line.
namespaces_in_use() {
  for ns in /proc/[0-9]*/ns/net; do readlink "$ns" 2>/dev/null; done | sort -u
}

if [ -z "${DEAD_PATH_INSIDE:-}" ]; then
  for tool in unshare nsenter ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --net true 2>/dev/null || skip "network namespaces are not allowed here"
  made=$(mktemp)
  status=0
  DEAD_PATH_INSIDE=1 DEAD_PATH_MADE=$made unshare --net bash "$0" "$@" || status=$?
  # Nothing may outlive the run: a namespace lasts as long as some process is in it.
  for _ in $(seq 100); do
    left=$(namespaces_in_use | grep -Fxf "$made" || true)
    [ -z "$left" ] && break
    sleep 0.1
  done
  rm -f "$made"
  if [ -n "$left" ]; then
    echo "left running in the test's namespaces:"
    for ns in /proc/[0-9]*/ns/net; do
      if printf '%s\n' "$left" | grep -Fxq "$(readlink "$ns" 2>/dev/null)"; then
        pid=${ns#/proc/}
        pid=${pid%%/*}
        echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      fi
    done
    exit 1
  fi
  exit "$status"
fi

tolvex=$1
standin=$2
work=$(mktemp -d)
host_pid=
standin_pid=
mcp_pid=
cleanup() {
  set +e
  local pids=($mcp_pid $standin_pid $host_pid)
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
readlink /proc/self/ns/net >>"$DEAD_PATH_MADE"

# The service's host: a second namespace, held by a process that ends with this script (its
# standard input is a FIFO only this script writes to).
mkfifo "$work/host.in"
unshare --net cat <"$work/host.in" >/dev/null &
host_pid=$!
exec {host_input}>"$work/host.in"
for _ in $(seq 100); do
  [ "$(readlink "/proc/$host_pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.02
done
readlink "/proc/$host_pid/ns/net" >>"$DEAD_PATH_MADE"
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
# nsenter runs the stand-in in its own process, so standin_pid is the stand-in itself.
start_standin "$work/standin.log" nsenter -t "$host_pid" -n "$standin" --address 10.203.0.2 --port 0

export TOLVEX_API_URL=$base TOLVEX_API_TOKEN=tv_test_workspace
# Without the FIFOs' writing ends, so that the stand-in and the host end with this script even
# while tolvex still waits on the dead path.
coproc MCP { exec "$tolvex" mcp 2>"$work/mcp.err" {host_input}>&- {standin_input}>&-; }
mcp_pid=$MCP_PID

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
