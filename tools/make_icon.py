#!/usr/bin/python3
"""Draws the program's icon, the mark of ribbon.png centred on a transparent square, into
src/app/pages/icons/: 32x32.png and 128x128.png (compiled into the program as the window and
tray icon), 256x256.png, and scalable.svg, the same woven ribbon as vector shapes from the
geometry of make_ribbon.py. The installed icon theme takes all four.

Uses GdkPixbuf (python3-gi, Debian's own interpreter), so the scaling is the one GTK itself
uses when it shows the icon.

Usage: make_icon.py
"""

import pathlib

import gi

import make_ribbon as ribbon

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

PAGES = pathlib.Path(__file__).resolve().parent.parent / "src" / "app" / "pages"
SIZES = (32, 128, 256)


def draw(size):
    mark = GdkPixbuf.Pixbuf.new_from_file(str(PAGES / "ribbon.png"))
    width = size
    height = round(mark.get_height() * size / mark.get_width())
    scaled = mark.scale_simple(width, height, GdkPixbuf.InterpType.HYPER)
    icon = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, True, 8, size, size)
    icon.fill(0x00000000)
    scaled.copy_area(0, 0, width, height, icon, 0, (size - height) // 2)
    icon.savev(str(PAGES / "icons" / f"{size}x{size}.png"), "png", [], [])


def colour(rgb):
    return "#%02x%02x%02x" % rgb


def warp_line(index):
    top, bottom = ribbon.WARP_TOP_Y, ribbon.WARP_BOTTOM_Y
    return (f'M{ribbon.warp_centre_x(index, top):.1f} {top:.1f}'
            f'L{ribbon.warp_centre_x(index, bottom):.1f} {bottom:.1f}')


def weft_line(index, step=3.0):
    points = []
    x = ribbon.WEFT_LEFT_X
    while x < ribbon.WEFT_RIGHT_X + step:
        x = min(x, ribbon.WEFT_RIGHT_X)
        points.append(f"{x:.1f} {ribbon.weft_centre_y(index, x):.2f}")
        if x == ribbon.WEFT_RIGHT_X:
            break
        x += step
    return "M" + "L".join(points)


def svg():
    """Bands as round-capped strokes. Where a band passes underneath another it is cut back by
    the weave gap around the band on top, the same checkerboard of crossings as the bitmap."""
    warps, wefts = range(ribbon.WARP_COUNT), range(len(ribbon.WEFT_YS))
    warp_width = 2 * ribbon.WARP_HALF_WIDTH
    weft_width = 2 * ribbon.WEFT_HALF_WIDTH
    side = ribbon.WIDTH
    top = (side - ribbon.HEIGHT) / 2
    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<!-- Drawn by tools/make_icon.py from the geometry of tools/make_ribbon.py. -->',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" '
        f'viewBox="0 {-top:.1f} {side} {side}">',
        "<defs>",
    ]
    def mask(name, lines, width):
        """Shows everything but the strokes `lines` of `width` widened by the weave gap."""
        cuts = "".join(f'<path d="{line}" stroke-width="{width + 2 * ribbon.WEAVE_GAP}"/>'
                       for line in lines)
        box = f'x="0" y="{-top:.1f}" width="{side}" height="{side}"'
        return (f'<mask id="{name}" maskUnits="userSpaceOnUse" {box}><rect {box} fill="#fff"/>'
                f'<g fill="none" stroke="#000" stroke-linecap="round">{cuts}</g></mask>')

    # One mask per band: everything except the bands of the other kind that lie on top of it.
    for i in warps:
        parts.append(mask(f"warp{i}", [weft_line(k) for k in wefts if (i + k) % 2 == 0],
                          weft_width))
    for k in wefts:
        parts.append(mask(f"weft{k}", [warp_line(i) for i in warps if (i + k) % 2 == 1],
                          warp_width))
    parts.append("</defs>")
    parts.append('<g fill="none" stroke-linecap="round">')
    for i in warps:
        parts.append(f'<path d="{warp_line(i)}" stroke="{colour(ribbon.DEEP)}" '
                     f'stroke-width="{warp_width}" mask="url(#warp{i})"/>')
    for k in wefts:
        parts.append(f'<path d="{weft_line(k)}" stroke="{colour(ribbon.ACCENT)}" '
                     f'stroke-width="{weft_width}" mask="url(#weft{k})"/>')
    parts.append("</g>")
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


if __name__ == "__main__":
    (PAGES / "icons").mkdir(exist_ok=True)
    for size in SIZES:
        draw(size)
    (PAGES / "icons" / "scalable.svg").write_text(svg())
