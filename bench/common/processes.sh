# shellcheck shell=bash
# What the benchmark scripts share about the processes they start: every PID goes into the caller's
# pids array, and each is stopped by that PID (one at a time, or all at the end); bounded waits; a
# free loopback port; what /proc says of a process.

# Waits for one process this script started and forgets it (reaped, its number may be reused).
reap() {
  local pid=$1 kept=() p
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}
# Stops one process this script started, by its PID.
stop_pid() {
  kill "$1" 2>/dev/null || true
  reap "$1"
}
# Stops every process this script started and still holds, by their PIDs (for the exit trap).
stop_started() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Bounded wait: wait_for TRIES COMMAND... (0.1 s between tries).
wait_for() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): gave up waiting for: $*" >&2
  return 1
}

status_of() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
fds_of() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# utime + stime in clock ticks (fields 14 and 15; the name in parentheses may hold blanks).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
