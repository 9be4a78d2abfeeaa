# Sourced by shell scripts that need the stand-in service:
#   start_standin LOG COMMAND... runs COMMAND (the stand-in, perhaps behind nsenter) in the
#   background with its output in LOG, waits until it listens, and sets standin_pid and base
#   (its URL). Fails with the log when it does not come up.
start_standin() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$log" 2>/dev/null && break
    sleep 0.05
  done
  base=$(sed -n 's/.*listening on //p' "$log")
  if [ -z "$base" ]; then
    cat "$log" >&2
    return 1
  fi
}
