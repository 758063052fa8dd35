#!/usr/bin/env python3
"""Writes the small image fixtures of the logo header probe into this folder.

PNG files are complete images (one colour); JPEG and WebP files carry the
headers the probe reads and little more. Run it again after changing a case.
"""
import struct
import zlib


def png(w, h, rgb=(183, 70, 0)):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * w
    raw = zlib.compress(row * h, 9)
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


def jpeg(w, h, sof=0xC0, extra=b""):
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    frame = struct.pack(">BHHB", 8, h, w, 1) + b"\x01\x11\x00"
    sofseg = bytes([0xFF, sof]) + struct.pack(">H", len(frame) + 2) + frame
    return b"\xff\xd8" + app0 + extra + sofseg + b"\xff\xd9"


def riff(chunk, payload):
    body = b"WEBP" + chunk + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


def webp_lossy(w, h):
    return riff(b"VP8 ", b"\x9d\x01\x00" + b"\x9d\x01\x2a" + struct.pack("<HH", w, h) + b"\x00" * 8)


def webp_lossless(w, h):
    bits = (w - 1) | ((h - 1) << 14)
    return riff(b"VP8L", b"\x2f" + struct.pack("<I", bits) + b"\x00" * 4)


def webp_extended(w, h):
    return riff(b"VP8X", b"\x00\x00\x00\x00" + struct.pack("<I", w - 1)[:3] + struct.pack("<I", h - 1)[:3])


dht = b"\xff\xc4" + struct.pack(">H", 5) + b"\x00\x00\x00"
cases = {
    "flat-200x100.png": png(200, 100),
    "square-1024.png": png(1024, 1024),
    "wide-1025x10.png": png(1025, 10),
    "cut-after-signature.png": png(200, 100)[:16],
    "zero-width.png": png(1, 5).replace(struct.pack(">II", 1, 5), struct.pack(">II", 0, 5), 1),
    "baseline-64x48.jpg": jpeg(64, 48),
    "progressive-30x20-fill.jpg": jpeg(30, 20, 0xC2, dht + b"\xff\xff"),
    "no-frame.jpg": b"\xff\xd8" + dht + b"\xff\xda\x00\x02\xff\xd9",
    "tall-10x2000.jpg": jpeg(10, 2000),
    "lossy-40x30.webp": webp_lossy(40, 30),
    "lossless-17x9.webp": webp_lossless(17, 9),
    "extended-300x200.webp": webp_extended(300, 200),
    "extended-2048x16.webp": webp_extended(2048, 16),
    "lossy-bad-start.webp": webp_lossy(40, 30).replace(b"\x9d\x01\x2a", b"\x9d\x01\x2b", 1),
    "anim.gif": b"GIF89a" + struct.pack("<HH", 8, 8) + b"\x00\x00\x00;",
    "eleven.png": b"\x89PNG\r\n\x1a\n\x00\x00\x00",
}
for name, data in cases.items():
    with open(name, "wb") as f:
        f.write(data)
