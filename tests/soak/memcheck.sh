#!/usr/bin/env bash
# Runs tolvex under valgrind's memcheck against stand-in services of its own: an MCP session of
# 1,000 mixed requests, every terminal command (the sign-in through a scripted browser included)
# and a few failures (rejected token, refused connection, refused certificate). Fails on any
# memory error and on any block definitely or indirectly lost; prints each run's summary.
# Needs valgrind and a build without the sanitizers, which do not mix with it (scripts/setup.sh
# memcheck installs the one, scripts/build.sh makes the other):
#   tests/soak/memcheck.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=$(cd "${1:-build}" && pwd)
tolvex=$dir/tolvex
standin=$dir/tests/support/tolvex-standin
command -v valgrind >/dev/null 2>&1 || { echo "memcheck: valgrind is not installed" >&2; exit 1; }
[ -x "$tolvex" ] && [ -x "$standin" ] || { echo "memcheck: build $dir first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a stand-in with the given options and sets `url` to its base URL. It also stops by
# itself when this script ends, as its standard input (a pipe held open here) closes.
start_standin() {
  local name=$1
  shift
  mkfifo "$work/$name.in"
  "$standin" --port 0 --until-eof "$@" <"$work/$name.in" >"$work/$name.log" 2>&1 &
  pids+=($!)
  local hold
  exec {hold}>"$work/$name.in"
  for _ in $(seq 200); do
    grep -q listening "$work/$name.log" 2>/dev/null && break
    sleep 0.05
  done
  url=$(sed -n 's/.*listening on //p' "$work/$name.log")
  [ -n "$url" ] || { echo "memcheck: the stand-in did not start" >&2; exit 1; }
}

start_standin plain
base=$url
start_standin tls --tls
tls_base=$url
# Port 1 (tcpmux) has no listener on any machine we run on.
refused="http://127.0.0.1:1"

# The browser: follows the sign-in page's redirect to the terminal's loopback callback.
mkdir -p "$work/bin" "$work/home"
cat >"$work/bin/xdg-open" <<'SH'
#!/bin/sh
curl -sL -o /dev/null "$1" &
SH
chmod +x "$work/bin/xdg-open"

# Valgrind's own failure status, apart from tolvex's 1 and 2.
valgrind_failed=99
failures=0
runs=0

# memcheck NAME EXPECTED_STATUS [ENV=VALUE...] -- ARGS...  (standard input from $input)
input=/dev/null
memcheck() {
  local name=$1 expected=$2
  shift 2
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  local status=0 began=$SECONDS
  env -i PATH="$work/bin:$PATH" HOME="$work/home" TOLVEX_APP_URL="$base" "${env[@]}" \
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=$valgrind_failed \
    --child-silent-after-fork=yes --log-file="$work/$name.valgrind" \
    "$tolvex" "$@" <"$input" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  runs=$((runs + 1))
  local errors lost
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$work/$name.valgrind")
  lost=$(sed -n -E 's/^==[0-9]+== +((definitely|indirectly) lost: .*)/\1/p' "$work/$name.valgrind" |
    paste -sd ';' -)
  printf '%-20s %2s s, status %s, %s errors; %s\n' "$name" $((SECONDS - began)) "$status" \
    "${errors:-?}" "${lost:-no leaks possible}"
  if [ "$status" != "$expected" ] || [ "${errors:-1}" != 0 ]; then
    failures=$((failures + 1))
    echo "--- $name: expected status $expected; valgrind's report and tolvex's stderr:"
    cat "$work/$name.valgrind" "$work/$name.err"
  fi
}

# 1,000 mixed requests: pings, tools/list, tool calls of seven tools, parse errors, unknown
# methods and notifications. Writes the ids of the expected answers, in order, one a line.
make_requests() {
  local i
  : >"$work/mcp.ids"
  for i in $(seq 1 1000); do
    case $((i % 12)) in
      0) echo '{"jsonrpc":"2.0","id":'"$i"',"method":"ping"}' ;;
      1) echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/list"}' ;;
      2) echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"whoami"}}' ;;
      3) echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"start_session","arguments":{"intent":"memcheck","external_id":"mc-1"}}}' ;;
      4) echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"report_usage","arguments":{"model":"m","input_tokens":'"$i"',"output_tokens":3}}}' ;;
      5) echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"log_activity","arguments":{"event_type":"ran_tests","payload":{"i":'"$i"'}}}}' ;;
      6) echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"list_my_plate","arguments":{}}}' ;;
      7) echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"get_task","arguments":{"task_id":"no-such-task"}}}' ;;
      8) echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"create_task","arguments":{"title":"memcheck","idempotency_key":"mc-task"}}}' ;;
      9) echo '{"jsonrpc":"2.0","id":'"$i"',"method":' ;;
      10) echo '{"jsonrpc":"2.0","id":"s'"$i"'","method":"no/such/method"}' ;;
      11) echo '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"whoami"}}' ;;
    esac
    case $((i % 12)) in
      9) echo null ;;
      10) echo "\"s$i\"" ;;
      11) ;;
      *) echo "$i" ;;
    esac >>"$work/mcp.ids"
  done
}

started=$SECONDS
token=(TOLVEX_API_TOKEN=tv_test_workspace TOLVEX_API_URL="$base")

memcheck login 0 TOLVEX_API_URL="$base" -- login
memcheck start 0 "${token[@]}" -- start Memcheck run
memcheck status 0 "${token[@]}" -- status
memcheck pause 0 "${token[@]}" -- pause
memcheck resume 0 "${token[@]}" -- resume
memcheck stop 0 "${token[@]}" -- stop
memcheck whoami 0 "${token[@]}" -- whoami
memcheck whoami-stored 0 -- whoami  # the token and URL the sign-in stored
memcheck logout 0 -- logout
memcheck version 0 -- version
memcheck bare 0 --
memcheck unknown-word 2 -- frobnicate
memcheck rejected-token 1 TOLVEX_API_TOKEN=tv_wrong TOLVEX_API_URL="$base" -- whoami
memcheck refused-connection 1 TOLVEX_API_TOKEN=tv_test_workspace TOLVEX_API_URL="$refused" -- status
memcheck refused-certificate 1 TOLVEX_API_TOKEN=tv_test_workspace TOLVEX_API_URL="$tls_base" -- whoami

make_requests >"$work/mcp.in"
input=$work/mcp.in
memcheck mcp 0 "${token[@]}" -- mcp
input=/dev/null
# Every request with an id, and every line that is not JSON, answered once and in order.
sed -E 's/^\{("error":\{[^}]*\},)?"id":([^,]*),"jsonrpc".*/\2/' "$work/mcp.out" >"$work/mcp.answered"
if ! cmp -s "$work/mcp.ids" "$work/mcp.answered"; then
  failures=$((failures + 1))
  echo "--- mcp: answers differ from the requests (expected ids < >  answered ids):"
  diff "$work/mcp.ids" "$work/mcp.answered" >"$work/mcp.diff" || true
  head -n 20 "$work/mcp.diff"
fi

echo "memcheck: $runs runs, $failures failed, $((SECONDS - started)) s"
[ "$failures" = 0 ]
