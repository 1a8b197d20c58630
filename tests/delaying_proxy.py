#!/usr/bin/env python3
"""An X display that lies far away: a TCP display on this machine that passes every byte on to a real
X server's socket, and back, each direction DELAY_MS late, as a slow link does. It counts the requests
that its clients send, by their opcode.

Prints "ready N" once display 127.0.0.1:N listens. At each client's end it appends to COUNTS a line
"requests TOTAL sendevent S querytree Q" for that client.

Usage: delaying_proxy.py SERVER_SOCKET DELAY_MS COUNTS
"""

import heapq
import selectors
import socket
import struct
import sys
import time

SEND_EVENT = 25
QUERY_TREE = 15


class Requests:
    """Reads a client's byte stream as X requests: the connection set-up first, then each request by
    its length, BIG-REQUESTS' long form too."""

    def __init__(self):
        self.buffer = b""
        self.set_up = False
        self.order = "<"
        self.by_opcode = {}
        self.total = 0

    def feed(self, data):
        self.buffer += data
        while True:
            if not self.set_up:
                if len(self.buffer) < 12:
                    return
                self.order = "<" if self.buffer[0:1] == b"l" else ">"
                name, data_length = struct.unpack(self.order + "HH", self.buffer[6:10])
                size = 12 + (name + 3) // 4 * 4 + (data_length + 3) // 4 * 4
                if len(self.buffer) < size:
                    return
                self.buffer = self.buffer[size:]
                self.set_up = True
                continue
            if len(self.buffer) < 4:
                return
            opcode = self.buffer[0]
            (length,) = struct.unpack(self.order + "H", self.buffer[2:4])
            if length == 0:
                if len(self.buffer) < 8:
                    return
                (length,) = struct.unpack(self.order + "I", self.buffer[4:8])
            size = length * 4
            if len(self.buffer) < size:
                return
            self.buffer = self.buffer[size:]
            self.total += 1
            self.by_opcode[opcode] = self.by_opcode.get(opcode, 0) + 1


def main():
    server_socket, delay, counts = sys.argv[1], int(sys.argv[2]) / 1000.0, sys.argv[3]
    listener = None
    for number in range(40, 100):
        candidate = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        candidate.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            candidate.bind(("127.0.0.1", 6000 + number))
        except OSError:
            candidate.close()
            continue
        listener = candidate
        break
    if listener is None:
        print("no free display number", flush=True)
        return 1
    listener.listen(8)
    print(f"ready {number}", flush=True)

    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, None)
    pending = []  # (due, sequence, destination, bytes)
    sequence = 0
    peers = {}  # socket -> (its peer, the client's Requests or None)

    def close(sock):
        peer, requests = peers.pop(sock, (None, None))
        try:
            selector.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()
        if requests is not None:
            with open(counts, "a") as out:
                out.write(f"requests {requests.total} sendevent {requests.by_opcode.get(SEND_EVENT, 0)} "
                          f"querytree {requests.by_opcode.get(QUERY_TREE, 0)}\n")
        if peer is not None and peer in peers:
            close(peer)

    while True:
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else None
        for key, _ in selector.select(timeout):
            if key.fileobj is listener:
                client, _ = listener.accept()
                server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                server.connect(server_socket)
                peers[client] = (server, Requests())
                peers[server] = (client, None)
                selector.register(client, selectors.EVENT_READ, None)
                selector.register(server, selectors.EVENT_READ, None)
                continue
            sock = key.fileobj
            if sock not in peers:
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            peer, requests = peers[sock]
            if requests is not None and data:
                requests.feed(data)
            sequence += 1
            # An empty piece is the end: passed on as late as the bytes before it.
            heapq.heappush(pending, (time.monotonic() + delay, sequence, peer, data))
            if not data:
                selector.unregister(sock)
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, destination, data = heapq.heappop(pending)
            if destination not in peers:
                continue
            if not data:
                close(destination)
                continue
            try:
                destination.sendall(data)
            except OSError:
                close(destination)


if __name__ == "__main__":
    sys.exit(main())
