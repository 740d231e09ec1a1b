#!/usr/bin/env python3
"""Draws the program's icon (a white download arrow on a blue disc) at the
sizes the build and packaging use. Run by hand; the outputs are committed."""
import struct, zlib, os

def pixel(x, y, n):
    cx = cy = (n - 1) / 2.0
    r = n * 0.47
    dx, dy = x - cx, y - cy
    d = (dx * dx + dy * dy) ** 0.5
    if d > r + 0.5:
        return (0, 0, 0, 0)
    a = int(255 * max(0.0, min(1.0, r + 0.5 - d)))
    u, v = x / n, y / n
    shaft = 0.42 <= u <= 0.58 and 0.18 <= v <= 0.55
    head = 0.55 <= v <= 0.74 and abs(u - 0.5) <= (0.74 - v) * 1.25
    base = 0.78 <= v <= 0.84 and 0.24 <= u <= 0.76
    if shaft or head or base:
        return (255, 255, 255, a)
    shade = int(40 * v)
    return (30, 110 - shade // 2, 220 - shade, a)

def rgba(n):
    return bytes(c for y in range(n) for x in range(n) for c in pixel(x, y, n))

def png(n):
    raw = rgba(n)
    rows = b"".join(b"\0" + raw[y * n * 4:(y + 1) * n * 4] for y in range(n))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))

out = os.path.join(os.path.dirname(__file__), "..", "backend", "icons")
os.makedirs(out, exist_ok=True)
def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
write("32x32.rgba", rgba(32))
write("32x32.png", png(32))
write("128x128.png", png(128))
write("128x128@2x.png", png(256))
p256 = png(256)
write("icon.ico", struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(p256), 22) + p256)
p128 = png(128)
body = b"ic07" + struct.pack(">I", 8 + len(p128)) + p128
write("icon.icns", b"icns" + struct.pack(">I", 8 + len(body)) + body)
