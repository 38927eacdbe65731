#!/usr/bin/env python3
"""Draws the launcher's emblem (a gold "S" in a gold-rimmed dark hexagon) and writes it as the
page logo (ui/assets/logo.png) and as the application icons (data/icons/hicolor/NxN/apps/), and
the logo's glow (ui/assets/logo-glow.png): the hexagon's outline blurred in gold, twice the logo's
size, which the page lays behind the logo and pulses by its opacity alone.

Each size is drawn from signed distance functions at its own resolution, so small icons stay
sharp instead of being shrunk from a large image. Standard library only; the output is the same
byte for byte on every run, so the committed files can be checked against a fresh run.

Usage: scripts/make-logo.py [repository root]
"""

import math
import os
import struct
import sys
import zlib

ICON_SIZES = (16, 24, 32, 48, 64, 256)
LOGO_SIZE = 512
ICON_NAME = "solvane-roleplay-launcher.png"

# The community's gold, light to deep.
GOLD_STOPS = (
    (0.00, (0xFF, 0xF2, 0x7A)),
    (0.35, (0xFF, 0xD7, 0x00)),
    (0.68, (0xF0, 0xB4, 0x29)),
    (1.00, (0xD9, 0x77, 0x06)),
)
BODY_CENTRE = (0x22, 0x1B, 0x12)
BODY_EDGE = (0x07, 0x06, 0x05)

HEX_CIRCUMRADIUS = 0.94
HEX_CORNER = 0.09
S_RADIUS = 0.205
S_STRETCH = 1.18  # the S is drawn wider than two stacked circles would be


def gold(t):
    t = min(max(t, 0.0), 1.0)
    for (t0, c0), (t1, c1) in zip(GOLD_STOPS, GOLD_STOPS[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(a + (b - a) * f for a, b in zip(c0, c1))
    return GOLD_STOPS[-1][1]


def mix(a, b, f):
    return tuple(x + (y - x) * f for x, y in zip(a, b))


def sd_hexagon(x, y, apothem):
    """Distance to a hexagon with vertices at the top and bottom (negative inside)."""
    kx, ky, kz = -0.866025404, 0.5, 0.577350269
    # The usual formula is for flat top and bottom; swapping the axes turns it upright.
    px, py = abs(y), abs(x)
    d = min(kx * px + ky * py, 0.0)
    px -= 2.0 * d * kx
    py -= 2.0 * d * ky
    px -= min(max(px, -kz * apothem), kz * apothem)
    py -= apothem
    length = math.hypot(px, py)
    return length if py > 0 else -length


def sd_arc(x, y, cx, cy, radius, start_deg, end_deg):
    """Distance to the centre line of a circular arc running clockwise (y down) from start to end."""
    angle = math.degrees(math.atan2(y - cy, x - cx)) % 360.0
    span = (end_deg - start_deg) % 360.0
    if (angle - start_deg) % 360.0 <= span:
        return abs(math.hypot(x - cx, y - cy) - radius)
    best = float("inf")
    for a in (start_deg, end_deg):
        ex = cx + radius * math.cos(math.radians(a))
        ey = cy + radius * math.sin(math.radians(a))
        best = min(best, math.hypot(x - ex, y - ey))
    return best


def coverage(distance, pixel):
    return min(max(0.5 - distance / pixel, 0.0), 1.0)


def over(dst, colour, alpha):
    """Composites a straight-alpha colour over a premultiplied pixel."""
    r, g, b, a = dst
    keep = 1.0 - alpha
    return (colour[0] * alpha + r * keep, colour[1] * alpha + g * keep,
            colour[2] * alpha + b * keep, alpha + a * keep)


def draw(size):
    pixel = 2.0 / size
    apothem = (HEX_CIRCUMRADIUS - HEX_CORNER) * math.cos(math.radians(30))
    # Small icons get thicker lines so that they survive at a few pixels.
    rim = max(0.10, 1.15 * pixel)
    stroke = max(0.15, 1.7 * pixel)
    show_inner_line = size >= 48
    rows = []
    for j in range(size):
        y = (j + 0.5) * pixel - 1.0
        row = bytearray()
        for i in range(size):
            x = (i + 0.5) * pixel - 1.0
            px = (0.0, 0.0, 0.0, 0.0)
            hex_d = sd_hexagon(x, y, apothem) - HEX_CORNER
            body = coverage(hex_d, pixel)
            if body > 0.0:
                glow = min(math.hypot(x, y + 0.25) / 1.1, 1.0)
                px = over(px, mix(BODY_CENTRE, BODY_EDGE, glow), body)
                diagonal = (x * 0.35 + y + 1.0) / 2.0
                rim_alpha = coverage(abs(hex_d + rim / 2.0) - rim / 2.0, pixel) * body
                px = over(px, gold(diagonal), rim_alpha)
                if show_inner_line:
                    inner = abs(hex_d + rim + 0.065) - 0.0125
                    px = over(px, gold(diagonal), 0.55 * coverage(inner, pixel))
                sx = x / S_STRETCH
                top = sd_arc(sx, y, 0.0, -S_RADIUS, S_RADIUS, 90.0, 328.0)
                bottom = sd_arc(sx, y, 0.0, S_RADIUS, S_RADIUS, 270.0, 148.0)
                s_d = min(top, bottom) - stroke / 2.0
                s_alpha = coverage(s_d, pixel) * body
                if s_alpha > 0.0:
                    px = over(px, gold((y + 0.5) / 1.0), s_alpha)
            r, g, b, a = px
            if a > 0.0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


GLOW_SIZE = 320
GLOW_COLOUR = (0xFF, 0xC8, 0x00)
GLOW_ALPHA = 0.55
# The blur's standard deviation in logo units (the logo spans 2): 1.1rem on a 7rem logo.
GLOW_SIGMA = 0.314


def draw_glow(size):
    """A Gaussian blur of the hexagon, as a drop shadow would draw it, on a canvas twice as wide
    as the logo with the logo in its middle."""
    pixel = 4.0 / size
    apothem = (HEX_CIRCUMRADIUS - HEX_CORNER) * math.cos(math.radians(30))
    rows = []
    for j in range(size):
        y = (j + 0.5) * pixel - 2.0
        row = bytearray()
        for i in range(size):
            x = (i + 0.5) * pixel - 2.0
            d = sd_hexagon(x, y, apothem) - HEX_CORNER
            alpha = GLOW_ALPHA * 0.5 * math.erfc(d / (GLOW_SIGMA * math.sqrt(2.0)))
            row += bytes((*GLOW_COLOUR, round(alpha * 255)))
        rows.append(bytes(row))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows, bpp=4):
    """Picks per row the PNG filter with the smallest sum of absolute values, as encoders do."""
    out = bytearray()
    previous = bytes(len(rows[0]))
    for row in rows:
        candidates = []
        for kind in range(5):
            line = bytearray(len(row))
            for k, value in enumerate(row):
                left = row[k - bpp] if k >= bpp else 0
                up = previous[k]
                upper_left = previous[k - bpp] if k >= bpp else 0
                predictor = (0, left, up, (left + up) // 2, paeth(left, up, upper_left))[kind]
                line[k] = (value - predictor) & 0xFF
            score = sum(v if v < 128 else 256 - v for v in line)
            candidates.append((score, kind, line))
        _, kind, line = min(candidates, key=lambda c: (c[0], c[1]))
        out.append(kind)
        out += line
        previous = row
    return bytes(out)


def png(rows):
    height, width = len(rows), len(rows[0]) // 4

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(filter_rows(rows), 9)) + chunk(b"IEND", b""))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{os.path.relpath(path)}: {len(data)} bytes")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    write(os.path.join(root, "ui", "assets", "logo.png"), png(draw(LOGO_SIZE)))
    write(os.path.join(root, "ui", "assets", "logo-glow.png"), png(draw_glow(GLOW_SIZE)))
    for size in ICON_SIZES:
        folder = os.path.join(root, "data", "icons", "hicolor", f"{size}x{size}", "apps")
        write(os.path.join(folder, ICON_NAME), png(draw(size)))


if __name__ == "__main__":
    main()
