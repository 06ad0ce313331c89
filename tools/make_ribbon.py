#!/usr/bin/env python3
"""Draws the Pelmor mark, an orange woven ribbon, into a 621 x 422 PNG.

The mark is three wavy weft ribbons woven over and under four slanted warp
bands on a transparent background. Every shape is a signed distance field, so
one sample per pixel gives smooth edges without supersampling, and the output
is the same bytes on every run. Only the Python standard library is used.

Usage: make_ribbon.py [OUTPUT]   (default: src/app/pages/ribbon.png)
"""

import math
import pathlib
import struct
import sys
import zlib

WIDTH, HEIGHT = 621, 422

# Brand tones: the accent for the weft, the deeper orange for the warp, and a
# lighter orange where a ribbon turns towards the light.
ACCENT = (0xF9, 0x73, 0x16)
DEEP = (0xEA, 0x58, 0x0C)
LIGHT = (0xFB, 0x92, 0x3C)

WARP_COUNT = 4
WARP_FIRST_X, WARP_LAST_X = 132.0, 489.0
WARP_HALF_WIDTH = 33.0
WARP_SLANT = 0.2  # horizontal shift per pixel of height, leaning to the right

WEFT_YS = (119.0, 211.0, 303.0)
WEFT_HALF_WIDTH = 31.0
WEFT_LEFT_X, WEFT_RIGHT_X = 48.0, 573.0
WEFT_AMPLITUDE = 9.0

# The band that passes underneath is cut back this far around the band on top,
# which is what makes the crossing read as woven rather than merely overlapped.
WEAVE_GAP = 9.0
# How far the shadow of the top band reaches onto the band underneath.
SHADOW_REACH = 16.0

CENTRE_Y = HEIGHT / 2.0
WARP_SPACING = (WARP_LAST_X - WARP_FIRST_X) / (WARP_COUNT - 1)
WARP_TOP_Y = WEFT_YS[0] - WEFT_HALF_WIDTH - 38.0
WARP_BOTTOM_Y = WEFT_YS[-1] + WEFT_HALF_WIDTH + 38.0


def coverage(distance):
    """Share of a pixel inside a shape whose signed distance at its centre is given."""
    return min(1.0, max(0.0, 0.5 - distance))


def mix(a, b, amount):
    return tuple(x + (y - x) * amount for x, y in zip(a, b))


def warp_centre_x(index, y):
    return WARP_FIRST_X + index * WARP_SPACING + WARP_SLANT * (y - CENTRE_Y)


def warp_distance(index, x, y):
    """Signed distance to a slanted capsule: a band with round ends."""
    x0, y0 = warp_centre_x(index, WARP_TOP_Y), WARP_TOP_Y
    x1, y1 = warp_centre_x(index, WARP_BOTTOM_Y), WARP_BOTTOM_Y
    dx, dy = x1 - x0, y1 - y0
    along = ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)
    along = min(1.0, max(0.0, along))
    return math.hypot(x - (x0 + along * dx), y - (y0 + along * dy)) - WARP_HALF_WIDTH


def weft_phase(index, x):
    # Neighbouring ribbons wave in opposite directions, as real weft does
    # when it alternates over and under the same warp.
    return 2.0 * math.pi * (x - WARP_FIRST_X) / (2.0 * WARP_SPACING) + math.pi * index


def weft_centre_y(index, x):
    return WEFT_YS[index] + WEFT_AMPLITUDE * math.sin(weft_phase(index, x))


def weft_distance(index, x, y):
    """Signed distance to a wavy band with round ends.

    Across the band the vertical offset is scaled by the cosine of the curve's
    slope, which is the distance to the centre line to first order and exact
    enough for a wave this gentle.
    """
    if x < WEFT_LEFT_X or x > WEFT_RIGHT_X:
        end_x = WEFT_LEFT_X if x < WEFT_LEFT_X else WEFT_RIGHT_X
        return math.hypot(x - end_x, y - weft_centre_y(index, end_x)) - WEFT_HALF_WIDTH
    slope = (WEFT_AMPLITUDE * math.pi / WARP_SPACING) * math.cos(weft_phase(index, x))
    return abs(y - weft_centre_y(index, x)) / math.sqrt(1.0 + slope * slope) - WEFT_HALF_WIDTH


def weft_colour(index, x, y):
    # The ribbon catches the light on its crests and along its upper edge.
    crest = 0.5 + 0.5 * math.cos(weft_phase(index, x) + 0.6)
    across = (weft_centre_y(index, x) - y) / WEFT_HALF_WIDTH
    colour = mix(ACCENT, LIGHT, 0.55 * crest * max(0.0, 0.35 + 0.65 * across))
    return mix(colour, DEEP, 0.25 * max(0.0, -across))


def warp_colour(index, x, y):
    across = (x - warp_centre_x(index, y)) / WARP_HALF_WIDTH
    return mix(DEEP, ACCENT, 0.3 * (1.0 - abs(across)))


def nearest(count, distance):
    """Index and signed distance of the closest of several bands of one kind, and
    the distance to the next closest, which tells how near the pixel is to the
    line where the neighbouring band takes over."""
    ranked = sorted((distance(index), index) for index in range(count))
    return ranked[0][1], ranked[0][0], ranked[1][0]


def shadow(distance_to_top, distance_to_next):
    """Darkening of the lower band next to the upper band.

    It fades with the distance from the upper band's cut edge, and also to nothing
    halfway to the next band of the same kind: there the crossing changes, the
    lower band becomes the upper one, and any shadow left would show as a seam.
    """
    near = 1.0 - min(1.0, max(0.0, distance_to_top - WEAVE_GAP) / SHADOW_REACH)
    before_seam = min(1.0, max(0.0, distance_to_next - distance_to_top) / SHADOW_REACH)
    return 0.35 * near * near * before_seam


def shade(colour, amount):
    return tuple(c * (1.0 - amount) for c in colour)


def pixel(x, y):
    """Straight-alpha RGBA of the pixel whose centre is at (x, y)."""
    k, weft_d, next_weft_d = nearest(len(WEFT_YS), lambda index: weft_distance(index, x, y))
    i, warp_d, next_warp_d = nearest(WARP_COUNT, lambda index: warp_distance(index, x, y))
    weft = (coverage(weft_d), weft_d, next_weft_d, weft_colour(k, x, y))
    warp = (coverage(warp_d), warp_d, next_warp_d, warp_colour(i, x, y))

    # A checkerboard of crossings: the weft lies on top where the indices
    # agree in parity and goes underneath everywhere else.
    top, bottom = (weft, warp) if (i + k) % 2 == 0 else (warp, weft)
    top_alpha, top_d, top_next_d, top_colour = top
    bottom_alpha, _, _, bottom_colour = bottom
    bottom_alpha *= 1.0 - coverage(top_d - WEAVE_GAP)
    bottom_colour = shade(bottom_colour, shadow(top_d, top_next_d))

    alpha = top_alpha + bottom_alpha * (1.0 - top_alpha)
    if alpha <= 0.0:
        return (0, 0, 0, 0)
    premultiplied = [t * top_alpha + b * bottom_alpha * (1.0 - top_alpha)
                     for t, b in zip(top_colour, bottom_colour)]
    rgb = [min(255, max(0, round(c / alpha))) for c in premultiplied]
    return (*rgb, round(alpha * 255))


def render():
    rows = []
    for row in range(HEIGHT):
        line = bytearray()
        for column in range(WIDTH):
            line.extend(pixel(column + 0.5, row + 0.5))
        rows.append(bytes(line))
    return rows


def filter_rows(rows):
    """Prefixes each scanline with the cheapest of the None, Sub and Up filters.

    The smallest sum of bytes read as signed values is the usual heuristic for
    which filter will compress best.
    """
    out = bytearray()
    previous = bytes(len(rows[0]))
    for row in rows:
        sub = bytes((row[n] - (row[n - 4] if n >= 4 else 0)) & 0xFF for n in range(len(row)))
        up = bytes((row[n] - previous[n]) & 0xFF for n in range(len(row)))
        candidates = [(0, row), (1, sub), (2, up)]
        kind, data = min(candidates, key=lambda c: sum(b if b < 128 else 256 - b for b in c[1]))
        out.append(kind)
        out.extend(data)
        previous = row
    return bytes(out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rows):
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(filter_rows(rows), 9))
            + chunk(b"IEND", b""))


def main():
    default = pathlib.Path(__file__).resolve().parent.parent / "src/app/pages/ribbon.png"
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    data = encode_png(render())
    # Write beside the target and rename, so an interrupted run never leaves half an image.
    partial = target.with_name(target.name + ".partial")
    partial.write_bytes(data)
    partial.replace(target)
    print(f"{target}: {WIDTH} x {HEIGHT}, {len(data)} bytes")


if __name__ == "__main__":
    main()
