#!/usr/bin/env python3
"""A tampering signalling path for tests: a WebSocket proxy in front of a
real hub that takes one capability out of the offers and answers one role
sends, and passes everything else on unchanged.

  stripping_proxy.py <hub host:port> <role> <capability>

Listens on 127.0.0.1 at a port the kernel picks and prints "stripping proxy
listening on <port>". WebSocket per RFC 6455; the client's frames are read
and written again (masked), the hub's are passed on as bytes."""

import json
import os
import socket
import struct
import sys
import threading


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def read_frame(conn):
    b0, b1 = read_exact(conn, 2)
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exact(conn, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
    payload = bytearray(read_exact(conn, length))
    for i in range(length):
        payload[i] ^= mask[i % 4]
    return b0, bytes(payload)


def write_masked(conn, b0, payload):
    n = len(payload)
    if n < 126:
        head = bytes([b0, 0x80 | n])
    elif n < 65536:
        head = bytes([b0, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, 0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    body = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
    conn.sendall(head + mask + body)


def strip(payload, role, cap):
    try:
        env = json.loads(payload)
    except ValueError:
        return payload
    if not isinstance(env, dict) or env.get("type") not in ("offer", "answer") or env.get("role") != role:
        return payload
    body = env.get("payload")
    if isinstance(body, dict) and isinstance(body.get("caps"), list) and cap in body["caps"]:
        body["caps"] = [c for c in body["caps"] if c != cap]
        return json.dumps(env, separators=(",", ":")).encode()
    return payload


def pump_back(hub, client):
    try:
        while True:
            data = hub.recv(65536)
            if not data:
                break
            client.sendall(data)
    except OSError:
        pass
    finally:
        for s in (hub, client):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, upstream, role, cap):
    hub = socket.create_connection(upstream)
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            part = client.recv(4096)
            if not part:
                return
            request += part
        head, rest = request.split(b"\r\n\r\n", 1)
        hub.sendall(head + b"\r\n\r\n")
        threading.Thread(target=pump_back, args=(hub, client), daemon=True).start()

        class Buffered:
            def __init__(self, first, sock):
                self.first, self.sock = first, sock

            def recv(self, n):
                if self.first:
                    out, self.first = self.first[:n], self.first[n:]
                    return out
                return self.sock.recv(n)

        src = Buffered(rest, client)
        while True:
            b0, payload = read_frame(src)
            if b0 & 0x0F == 1:
                payload = strip(payload, role, cap)
            write_masked(hub, b0, payload)
    except (EOFError, OSError):
        pass
    finally:
        for s in (hub, client):
            try:
                s.close()
            except OSError:
                pass


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    upstream = (host, int(port))
    role, cap = sys.argv[2], sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("stripping proxy listening on %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, upstream, role, cap), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
