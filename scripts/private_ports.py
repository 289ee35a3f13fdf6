#!/usr/bin/python3
"""Loopback ports for the private servers of a test run, and the check that a server holds its own.

A test run that owns a network namespace (enter_private_network) hands out ports from a counter file
named by QUENLOR_PRIVATE_PORTS: each port once, from a range below the kernel's automatic one, so no
other server of the run, no bind to port 0 and no outgoing connection can take a port before its
server binds it, and no other run can reach it at all. Elsewhere (the demo, the benchmarks) the
kernel picks free ports, which a server may lose before it binds; the start check below then fails.

    scripts/private_ports.py claim COUNT          COUNT distinct ports, one line
    scripts/private_ports.py check SESSION PORT...
        0: every PORT is listened on, on 127.0.0.1, by a process of the session SESSION leads;
        1: some PORT is not listened on yet; 2: some PORT is held by another process (named on stderr)
"""

import atexit
import ctypes
import fcntl
import os
import shutil
import socket
import subprocess
import sys
import tempfile

PRIVATE_PORTS = "QUENLOR_PRIVATE_PORTS"
# Below the kernel's automatic range (32768 to 60999 in every new namespace). The broker's
# command-line tools listen 10000 above its distribution port: between this range and that one.
FIRST_PORT, END_PORT = 20000, 32768 - 10000
CLONE_NEWNET = 0x40000000


def enter_private_network():
    """Moves this process, and so all it starts from now on, into a network namespace of its own
    with only loopback up (needs root; call it before any thread starts); ports come from its counter."""
    if PRIVATE_PORTS in os.environ:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    folder = tempfile.mkdtemp(prefix="quenlor-ports-")
    # The namespace ends with the run, so the counter may too.
    atexit.register(shutil.rmtree, folder, True)
    os.environ[PRIVATE_PORTS] = os.path.join(folder, "next")


def claim(count=1):
    """count distinct loopback ports for servers to bind."""
    path = os.environ.get(PRIVATE_PORTS)
    if not path:
        held = [socket.socket() for _ in range(count)]
        try:
            for s in held:  # held together, so that none repeats
                s.bind(("127.0.0.1", 0))
            return [s.getsockname()[1] for s in held]
        finally:
            for s in held:
                s.close()
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        text = os.pread(fd, 16, 0).strip()
        first = int(text) if text else FIRST_PORT
        if first + count > END_PORT:
            raise RuntimeError(f"this run's {END_PORT - FIRST_PORT} private ports are all taken")
        os.ftruncate(fd, 0)
        os.pwrite(fd, str(first + count).encode(), 0)
        return list(range(first, first + count))
    finally:
        os.close(fd)


def _listeners(port):
    """The inodes of the TCP sockets listening on port, on 127.0.0.1 or on every address."""
    wanted = (f"0100007F:{port:04X}", f"00000000:{port:04X}")
    with open("/proc/net/tcp") as table:
        next(table)
        return {fields[9] for fields in map(str.split, table) if fields[3] == "0A" and fields[1] in wanted}


def _socket_inodes(pids):
    inodes = set()
    for pid in pids:
        try:
            names = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for name in names:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{name}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    return inodes


def session_members(session):
    """The PIDs of the processes in the session that session leads."""
    listed = subprocess.run(["pgrep", "--session", str(session)], capture_output=True, text=True, check=False)
    return [int(pid) for pid in listed.stdout.split()]


def _process(pid):
    """pid's session, parent and command line, as /proc tells them (empty once it has gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # After the command's closing parenthesis: state, ppid, pgrp, session.
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""
    return f"PID {pid} (session {fields[3]}, parent {fields[1]}): {command}"


def holders(port):
    """Every process that holds a socket listening on 127.0.0.1:port, described for a message."""
    listeners = _listeners(port)
    pids = [int(name) for name in os.listdir("/proc") if name.isdigit()]
    found = [_process(pid) for pid in pids if listeners & _socket_inodes([pid])]
    return [text for text in found if text] or ["none found (it has gone)"]


def holder(port, pids):
    """Who listens on 127.0.0.1:port: "own" (one of pids), "other", or None (nobody yet).

    A socket that is closed while pids' descriptors are read is nobody's: a server may listen on its
    port for an instant to see that it is free (the broker does so with its distribution port before
    it listens there for good), and it was gone before the descriptors showed whose it was."""
    listeners = _listeners(port)
    if not listeners:
        return None
    if listeners & _socket_inodes(pids):
        return "own"
    return "other" if listeners & _listeners(port) else None


def main(argv):
    if len(argv) == 3 and argv[1] == "claim":
        print(" ".join(map(str, claim(int(argv[2])))))
        return 0
    if len(argv) >= 4 and argv[1] == "check":
        members = session_members(int(argv[2]))
        held = {port: holder(port, members) for port in map(int, argv[3:])}
        taken = [port for port, who in held.items() if who == "other"]
        if taken:
            for port in taken:
                print(f"port {port} held by a process not of session {argv[2]}: " + "; ".join(holders(port)),
                      file=sys.stderr)
            return 2
        return 0 if all(held.values()) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
