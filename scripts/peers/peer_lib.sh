# Shared pieces of the peer scripts (sourced, not run).

# stop_pidfiles FILE...: sends TERM to the process named in each pid file, removes the files
# and waits until every one has gone, so that the caller can remove the folder.
stop_pidfiles() {
  local pids=() f pid
  for f in "$@"; do
    if [ -f "$f" ]; then
      pid=$(cat "$f")
      if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then pids+=("$pid"); fi
      rm -f "$f"
    fi
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
}

# wait_ready NAME PIDFILE LOG CHECK...: runs CHECK until it succeeds (10 s at most); fails
# with the log when the process of PIDFILE ends first.
wait_ready() {
  local name=$1 pidfile=$2 log=$3
  shift 3
  for _ in $(seq 1 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      echo "$name exited; log:" >&2
      cat "$log" >&2 || true
      return 1
    fi
    sleep 0.1
  done
  echo "$name did not answer" >&2
  cat "$log" >&2 || true
  return 1
}

# dquote TEXT: TEXT in double quotes with each \ and " escaped by a backslash: one word as
# nginx.conf, slapd.conf, sshd_config and dovecot.conf read a quoted one.
dquote() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}
