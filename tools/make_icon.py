#!/usr/bin/python3
"""Draws the program's default window icon, the mark of ribbon.png centred on a transparent
square, as src/app/pages/icons/32x32.png and 128x128.png.

Uses GdkPixbuf (python3-gi, Debian's own interpreter), so the scaling is the one GTK itself
uses when it shows the icon.

Usage: make_icon.py
"""

import pathlib

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

PAGES = pathlib.Path(__file__).resolve().parent.parent / "src" / "app" / "pages"


def draw(size):
    mark = GdkPixbuf.Pixbuf.new_from_file(str(PAGES / "ribbon.png"))
    width = size
    height = round(mark.get_height() * size / mark.get_width())
    scaled = mark.scale_simple(width, height, GdkPixbuf.InterpType.HYPER)
    icon = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, True, 8, size, size)
    icon.fill(0x00000000)
    scaled.copy_area(0, 0, width, height, icon, 0, (size - height) // 2)
    icon.savev(str(PAGES / "icons" / f"{size}x{size}.png"), "png", [], [])


if __name__ == "__main__":
    (PAGES / "icons").mkdir(exist_ok=True)
    for size in (32, 128):
        draw(size)
