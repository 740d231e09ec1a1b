#!/usr/bin/env python3
"""Checks the package's icons against the page: each shows the page's mark,
orange on black, and the 32x32 one has the very pixels of the window icon.
Usage: check_icons.py WINDOW_ICON.rgba SIZE:ICON.png...   (exit 1 on a fault)"""
import struct, sys, zlib

PAGE_COLOURS = {(0, 0, 0): "black", (255, 165, 0): "orange", (42, 42, 42): "card border"}


def read_png(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA PNG, without interlacing."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), f"{path}: not 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, out = zlib.decompress(idat), width * 4, bytearray()
    previous = bytearray(stride)
    for y in range(height):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - 4] if i >= 4 else 0
            b = previous[i]
            c = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += row
        previous = row
    return width, height, bytes(out)


def main():
    window_icon = open(sys.argv[1], "rb").read()
    faults = []
    for entry in sys.argv[2:]:
        size, path = entry.split(":", 1)
        width, height, pixels = read_png(path)
        if (width, height) != (int(size), int(size)):
            faults.append(f"{path}: {width}x{height}, not {size}x{size}")
            continue
        counts = {}
        for i in range(0, len(pixels), 4):
            if pixels[i + 3] == 255:
                colour = tuple(pixels[i:i + 3])
                counts[colour] = counts.get(colour, 0) + 1
        opaque = sum(counts.values())
        strangers = {c: n for c, n in counts.items() if c not in PAGE_COLOURS}
        if strangers:
            faults.append(f"{path}: colours not of the page: {sorted(strangers)[:5]}")
        if opaque < width * height // 2:
            faults.append(f"{path}: mostly transparent ({opaque} opaque pixels)")
        black, orange = counts.get((0, 0, 0), 0), counts.get((255, 165, 0), 0)
        if not (black > orange > opaque // 10):
            faults.append(f"{path}: not an orange mark on black ({orange} orange, {black} black)")
        if width == 32 and pixels != window_icon:
            faults.append(f"{path}: not the window icon's pixels")
    for fault in faults:
        print(f"icons: {fault}", file=sys.stderr)
    return 1 if faults else 0


sys.exit(main())
