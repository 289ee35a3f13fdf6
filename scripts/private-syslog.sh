# Sourced by the demo and the scrape benchmark: a private system logger, and a private mount
# namespace in which it is the host's logger. Nothing of the machine's own logging is touched.
#
#   start_syslog_recorder RUN_DIR OUT   a datagram socket at RUN_DIR/syslog appending what it
#                                       receives to OUT; its PID is added to the caller's pids array
#   in_private_run RUN_DIR COMMAND... & COMMAND with RUN_DIR over /run (so /var/run/syslog is that
#                                       socket) and /dev/log hidden; call it in the background only:
#                                       it execs, so $! is COMMAND's own PID

start_syslog_recorder() {
  local run=$1 out=$2 i
  mkdir -p "$run"
  python3 -u - "$run/syslog" "$out" <<'PY' &
import socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        out.write(sock.recv(65536))
PY
  pids+=($!)
  for ((i = 0; i < 50; i++)); do
    [ -S "$run/syslog" ] && return 0
    sleep 0.1
  done
  echo "private-syslog: the recorder did not come up at $run/syslog" >&2
  return 1
}

in_private_run() {
  local namespace=(unshare --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
  exec "${namespace[@]}" /bin/sh -c '
    mount --bind "$1" /run; shift
    if [ -e /dev/log ]; then mount --bind /dev/null /dev/log; fi
    exec "$@"' private-run "$@"
}
