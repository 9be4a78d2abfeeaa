# Sourced by shell scripts that need the stand-in service:
#   start_standin LOG COMMAND... runs COMMAND (the stand-in and its options, perhaps behind
#   nsenter) in the background with --until-eof added and its output in LOG, waits until it
#   listens, and sets standin_pid and base (its URL). Fails with the log when it does not come up.
# Its standard input is a FIFO (LOG.in) whose one writer is the calling shell, so the stand-in
# stops when that shell ends, however it ends; killing standin_pid stops it sooner.
start_standin() {
  local log=$1
  shift
  rm -f "$log.in"
  mkfifo "$log.in"
  "$@" --until-eof <"$log.in" >"$log" 2>&1 &
  standin_pid=$!
  # Opening the writing end waits for the stand-in to open the other.
  exec {standin_input}>"$log.in"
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
