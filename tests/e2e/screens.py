"""What the window shows, judged from a screenshot of the X screen.

The window sits at the top-left corner at 1280 x 800. The splash line and its background are
random and animated, so only what is stable is compared: the background colour near the
corners, the orange mark in the middle, light text below it, and the demo application's own
orange logo in its sidebar.
"""

from harness import is_light_text, is_orange

WIDTH, HEIGHT = 1280, 800
CENTRE_MARK = (WIDTH // 2 - 60, HEIGHT // 2 - 150, WIDTH // 2 + 60, HEIGHT // 2 - 10)
DEMO_LOGO = (16, 16, 50, 50)


def background_like(image, box, tolerance=12):
    """True when most pixels of the box are near the window colour 7, 7, 8."""
    x0, y0, x1, y1 = box
    total = (x1 - x0) * (y1 - y0)
    near = image.count(box, lambda p: all(abs(c - v) <= tolerance for c, v in zip(p, (7, 7, 8))))
    return near > total * 0.9


def shows_demo_app(image):
    return image.count(DEMO_LOGO, is_orange) > 200


def shows_mark(image):
    return image.count(CENTRE_MARK, is_orange) > 150


def mark_centre(image):
    """The mean position of the mark's orange pixels in the middle of the window."""
    x0, y0, x1, y1 = CENTRE_MARK
    found = [(x, y) for y in range(y0, y1) for x in range(x0, x1) if is_orange(image.pixel(x, y))]
    if not found:
        return None
    return (sum(x for x, _ in found) / len(found), sum(y for _, y in found) / len(found))


def shows_splash(image):
    return (not shows_demo_app(image) and shows_mark(image)
            and image.count((WIDTH // 2 - 300, HEIGHT // 2 - 10, WIDTH // 2 + 300,
                             HEIGHT // 2 + 80), is_light_text) > 20
            and background_like(image, (40, HEIGHT - 60, 120, HEIGHT - 20), tolerance=30))


def shows_offline(image):
    retry = (WIDTH // 2 - 120, HEIGHT // 2, WIDTH // 2 + 120, HEIGHT // 2 + 200)
    return (not shows_demo_app(image) and shows_mark(image)
            and image.count(retry, is_orange) > 400
            and image.count((WIDTH // 2 - 300, HEIGHT // 2 - 30, WIDTH // 2 + 300,
                             HEIGHT // 2 + 60), is_light_text) > 100
            and background_like(image, (40, HEIGHT - 60, 120, HEIGHT - 20)))


def blank_screen(image):
    return image.count((0, 0, WIDTH, HEIGHT), lambda p: max(p) > 0, step=8) == 0
