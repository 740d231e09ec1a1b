#!/usr/bin/env python3
"""Draws the program's icon at the sizes the build and packaging use: the
page's mark (the orange download arrow of src/logo.png, drawn by
scripts/make-logo.py) on the page's black, in a rounded square with the
border colour of the page's cards. Run by hand; the outputs are committed."""
import os, struct, zlib

BLACK, ORANGE, BORDER = (0, 0, 0), (255, 165, 0), (42, 42, 42)
# The arrow glyph of the word mark, 5 by 7 cells.
ARROW = ["..X..", "..X..", "..X..", "XXXXX", ".XXX.", "..X..", "XXXXX"]

def coverage(x, y, n):
    """How much of pixel (x, y) lies inside the rounded square, 0..1."""
    r = n * 0.18
    cx = min(max(x + 0.5, r), n - r)
    cy = min(max(y + 0.5, r), n - r)
    d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
    return max(0.0, min(1.0, r - d + 0.5))

def pixel(x, y, n):
    a = coverage(x, y, n)
    if a == 0:
        return (0, 0, 0, 0)
    cell = max(1, round(n * 0.62 / 7))
    left, top = (n - 5 * cell) // 2, (n - 7 * cell) // 2
    gx, gy = (x - left) // cell, (y - top) // cell
    if 0 <= gx < 5 and 0 <= gy < 7 and ARROW[gy][gx] == "X":
        colour = ORANGE
    else:
        edge = max(1, n // 32)
        inside = min(x, y, n - 1 - x, n - 1 - y) >= edge and all(
            coverage(x + dx, y + dy, n) == 1 for dx, dy in ((-edge, 0), (edge, 0), (0, -edge), (0, edge)))
        colour = BLACK if inside else BORDER
    return colour + (int(round(255 * a)),)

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
