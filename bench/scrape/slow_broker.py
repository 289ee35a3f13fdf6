#!/usr/bin/env python3
"""A broker that keeps its clients waiting: on loopback, every request is answered with BODY_FILE
after DELAY seconds, or never ("never": the connection is held until the client closes it, 300 s at
most). Writes its port to PORT_FILE, and one line per event to standard output: "accepted",
"gone" (the client closed before the answer), "answered".

    bench/scrape/slow_broker.py PORT_FILE DELAY|never BODY_FILE
"""
import os
import select
import socket
import socketserver
import sys
import time

port_file, delay_text, body_file = sys.argv[1:4]
delay = None if delay_text == "never" else float(delay_text)
body = open(body_file, "rb").read()
head = (
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
    f"content-length: {len(body)}\r\nconnection: close\r\n\r\n"
).encode()
held_at_most = 300.0


def event(what):
    sys.stdout.write(what + "\n")
    sys.stdout.flush()


class Slow(socketserver.BaseRequestHandler):
    def handle(self):
        event("accepted")
        sock = self.request
        sock.settimeout(5)
        request = b""
        try:
            while b"\r\n\r\n" not in request and len(request) < 65536:
                piece = sock.recv(4096)
                if not piece:
                    event("gone")
                    return
                request += piece
        except OSError:
            event("gone")
            return
        # Wait for the answer's time, noticing a client that closes meanwhile.
        deadline = time.monotonic() + (held_at_most if delay is None else delay)
        while (left := deadline - time.monotonic()) > 0:
            readable, _, _ = select.select([sock], [], [], min(left, 1.0))
            if readable:
                try:
                    if not sock.recv(4096):
                        event("gone")
                        return
                except OSError:
                    event("gone")
                    return
        if delay is None:
            return
        try:
            sock.sendall(head + body)
            event("answered")
        except OSError:
            event("gone")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


with Server(("127.0.0.1", 0), Slow) as server:
    with open(port_file + ".part", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".part", port_file)  # whole, or not yet there
    server.serve_forever()
