#!/usr/bin/env python3
"""Draws the program's 256x256 RGBA icon and writes it where it is used.

The same bytes serve as the bundle icon, the splash logo and the window icon,
so one run writes all three copies. The same drawing, made at 32x32 and laid
over the windows' dark background, is the tray icon's opaque pixels, written
as a C++ initializer list that the program embeds. Output is deterministic.
"""
import math
import os
import struct
import zlib

SIZE = 256
SAMPLES = 4  # supersampling per axis for smooth edges

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TARGETS = [
    os.path.join(HERE, "icon.png"),
    os.path.join(ROOT, "dist", "icon.png"),
    os.path.join(ROOT, "dist", "project-logo.png"),
]
TRAY_SIZE = 32
TRAY_SAMPLES = 8
TRAY_TARGET = os.path.join(HERE, "tray_icon.inc")
BACKDROP = (0x0B, 0x0D, 0x11)  # the windows' background, under the tile's round corners


def rounded_square(x, y, half, radius):
    """True inside a square of half-size `half` centred at 0 with rounded corners."""
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    if qx <= 0 or qy <= 0:
        return abs(x) <= half and abs(y) <= half
    return qx * qx + qy * qy <= radius * radius


def letter_t(x, y):
    """A heavy 'T' centred on the tile."""
    bar = -62 <= x <= 62 and -66 <= y <= -34
    stem = -17 <= x <= 17 and -40 <= y <= 70
    return bar or stem


def ring(x, y):
    r = math.hypot(x, y)
    return 96 <= r <= 104


def shade(x, y):
    """Colour of one sample point, (r, g, b, a) in 0..1, in tile coordinates."""
    if not rounded_square(x, y, 124, 40):
        return (0.0, 0.0, 0.0, 0.0)
    # Dark tile with a soft light from the top.
    t = min(1.0, math.hypot(x, y + 124) / 300.0)
    top, bottom = (0x22, 0x28, 0x33), (0x0b, 0x0d, 0x11)
    base = tuple((a + (b - a) * t) / 255.0 for a, b in zip(top, bottom))
    if letter_t(x, y) or ring(x, y):
        # Warm gold, lighter towards the top.
        k = (y + 110) / 220.0
        gold_hi, gold_lo = (255, 224, 160), (214, 150, 62)
        return tuple((a + (b - a) * k) / 255.0 for a, b in zip(gold_hi, gold_lo)) + (1.0,)
    return base + (1.0,)


def render(size=SIZE, samples=SAMPLES):
    """The pixels as PNG rows: each a filter byte (none), then RGBA bytes."""
    rows = []
    step = 1.0 / samples
    scale = SIZE / size
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) * step) * scale - SIZE / 2
                    y = (py + (sy + 0.5) * step) * scale - SIZE / 2
                    r, g, b, a = shade(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [c / acc[3] for c in acc[:3]]
            else:
                rgb = [0.0, 0.0, 0.0]
            row += bytes(round(c * 255) for c in rgb) + bytes([round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def tray_pixels():
    """The small drawing laid over the backdrop: every pixel opaque."""
    data = render(TRAY_SIZE, TRAY_SAMPLES)
    row_length = 1 + 4 * TRAY_SIZE
    pixels = bytearray()
    for start in range(0, len(data), row_length):
        row = data[start:start + row_length]
        for i in range(1, row_length, 4):
            r, g, b, a = row[i:i + 4]
            for c, under in zip((r, g, b), BACKDROP):
                pixels.append(round((c * a + under * (255 - a)) / 255))
            pixels.append(255)
    return bytes(pixels)


def tray_include(pixels):
    lines = [
        "// The tray icon: the program's logo drawn at 32 x 32 over the windows'",
        "// background, 4,096 bytes of opaque RGBA, rows from the top.",
        "// Written by config/icons/make_icon.py; embedded by src/shell/tray/tray_menu.cpp.",
    ]
    for i in range(0, len(pixels), 16):
        lines.append(",".join(f"0x{b:02x}" for b in pixels[i:i + 16]) + ",")
    return "\n".join(lines) + "\n"


def main():
    data = png(render())
    for path in TARGETS:
        with open(path, "wb") as out:
            out.write(data)
    print(f"{len(data)} bytes -> " + ", ".join(os.path.relpath(p, ROOT) for p in TARGETS))
    pixels = tray_pixels()
    with open(TRAY_TARGET, "w", encoding="ascii") as out:
        out.write(tray_include(pixels))
    print(f"{len(pixels)} bytes -> {os.path.relpath(TRAY_TARGET, ROOT)}")


if __name__ == "__main__":
    main()
