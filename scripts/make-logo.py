#!/usr/bin/env python3
"""Draws the page's word mark, src/logo.png: 401 by 91 pixels, RGBA on a
transparent background, white letters with an orange arrow and underline.
Run by hand; the output is committed."""
import os, struct, zlib

W, H, S = 401, 91, 9  # size, and the scale of the 5x7 glyphs
WHITE, ORANGE = (255, 255, 255, 255), (255, 165, 0, 255)
GLYPHS = {
    "V": ["X...X", "X...X", "X...X", "X...X", ".X.X.", ".X.X.", "..X.."],
    "O": [".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "L": ["X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "N": ["X...X", "XX..X", "X.X.X", "X.X.X", "X..XX", "X...X", "X...X"],
    "arrow": ["..X..", "..X..", "..X..", "XXXXX", ".XXX.", "..X..", "XXXXX"],
}

img = [[(0, 0, 0, 0)] * W for _ in range(H)]
def glyph(name, left, top, colour):
    for gy, row in enumerate(GLYPHS[name]):
        for gx, c in enumerate(row):
            if c == "X":
                for y in range(top + gy * S, top + (gy + 1) * S):
                    for x in range(left + gx * S, left + (gx + 1) * S):
                        img[y][x] = colour

top = 8
glyph("arrow", 0, top, ORANGE)
x = 5 * S + 16
for letter in "VORLEN":
    glyph(letter, x, top, WHITE)
    x += 5 * S + 14
for y in range(top + 7 * S + 8, top + 7 * S + 14):
    for x in range(5 * S + 16, W):
        img[y][x] = ORANGE

rows = b"".join(b"\0" + bytes(c for px in row for c in px) for row in img)
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
with open(os.path.join(os.path.dirname(__file__), "..", "src", "logo.png"), "wb") as f:
    f.write(png)
