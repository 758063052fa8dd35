#!/usr/bin/env python3
"""A faulty signalling hub for tests: it answers every join with
"peerJoined" and hands every other message straight back to the connection
that sent it, so each client only ever hears itself. With --drop-after-join
it ends each connection right after that answer instead. Listens on
127.0.0.1 at a port the kernel picks and prints "reflecting hub listening on
<port>", then "accepted <n>" for each connection it takes.
WebSocket per RFC 6455 (text, binary, ping, close; no extensions)."""

import base64
import hashlib
import json
import socket
import struct
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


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
    opcode = b0 & 0x0F
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exact(conn, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
    payload = bytearray(read_exact(conn, length))
    for i in range(length):
        payload[i] ^= mask[i % 4]
    return opcode, bytes(payload)


def send_frame(conn, opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    conn.sendall(head + payload)


DROP_AFTER_JOIN = "--drop-after-join" in sys.argv[1:]


def serve(conn):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            part = conn.recv(4096)
            if not part:
                return
            request += part
        key = b""
        for line in request.split(b"\r\n"):
            if line.lower().startswith(b"sec-websocket-key:"):
                key = line.split(b":", 1)[1].strip()
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        while True:
            opcode, payload = read_frame(conn)
            if opcode == 8:
                send_frame(conn, 8, payload[:2])
                return
            if opcode == 9:
                send_frame(conn, 10, payload)
                continue
            if opcode == 1:
                try:
                    env = json.loads(payload)
                except ValueError:
                    env = None
                if isinstance(env, dict) and env.get("type") == "join":
                    code = env.get("code", "")
                    send_frame(conn, 1, json.dumps({"type": "peerJoined", "code": code}).encode())
                    if DROP_AFTER_JOIN:
                        return
                    continue
            if opcode in (1, 2):
                send_frame(conn, opcode, payload)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("reflecting hub listening on %d" % listener.getsockname()[1], flush=True)
    accepted = 0
    while True:
        conn, _ = listener.accept()
        accepted += 1
        print("accepted %d" % accepted, flush=True)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
