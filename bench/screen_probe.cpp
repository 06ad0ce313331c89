// Watches boxes of the X screen and tells when each first shows a given amount of orange: the
// start-up benchmark's eye for "the mark is painted", independent of the program it watches.
//   screen_probe TIMEOUT_MS NAME:X0,Y0,X1,Y1:MIN_PIXELS ...
// The display is $DISPLAY. Once every box has been looked at, it prints "ready"; then, for each
// box as it appears, a line "NAME SEEN_US MISSED_US": the wall clock (microseconds since the
// epoch) when the first grab that showed the box returned, and when the last grab that did not
// show it began. The paint happened between the two. A box already showing at the first look
// has MISSED_US 0. Watching ends when the last box of the command line appears, or at the time
// limit; every box not seen by then is printed as "NAME - -".

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Between two looks; with the grab itself this is the resolution of the reported times.
constexpr auto poll_pause = std::chrono::milliseconds(3);

struct Box {
  std::string name;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int min_pixels = 0;
  long long missed_us = 0;
  bool seen = false;
};

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

long long wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<Box> parse_box(const std::string& text) {
  Box box;
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  box.name = text.substr(0, colon);
  char tail = 0;
  if (std::sscanf(text.c_str() + colon + 1, "%d,%d,%d,%d:%d%c", &box.x0, &box.y0, &box.x1,
                  &box.y1, &box.min_pixels, &tail) != 5) {
    return std::nullopt;
  }
  if (box.x0 < 0 || box.y0 < 0 || box.x1 <= box.x0 || box.y1 <= box.y0 || box.min_pixels < 1) {
    return std::nullopt;
  }
  return box;
}

// The same judgement as the end-to-end tests' screenshots: the accent orange of the pages.
bool is_orange(unsigned r, unsigned g, unsigned b) {
  return r > 150 && g > 50 && g < 170 && b < 90;
}

// The offset of a channel's lowest bit in a TrueColor pixel.
int shift_of(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

class ScreenReader {
 public:
  explicit ScreenReader(Display* display)
      : display_(display),
        root_(DefaultRootWindow(display)),
        visual_(DefaultVisual(display, DefaultScreen(display))),
        red_shift_(shift_of(visual_->red_mask)),
        green_shift_(shift_of(visual_->green_mask)),
        blue_shift_(shift_of(visual_->blue_mask)) {}

  // Only 8 bits per channel are read correctly; Xvfb's 24-bit screens have exactly that.
  bool supported() const {
    return visual_->red_mask == 0xff0000 && visual_->green_mask == 0xff00 &&
           visual_->blue_mask == 0xff;
  }

  int orange_pixels(const Box& box) const {
    std::unique_ptr<XImage, ImageDestroyer> image(XGetImage(
        display_, root_, box.x0, box.y0, static_cast<unsigned>(box.x1 - box.x0),
        static_cast<unsigned>(box.y1 - box.y0), AllPlanes, ZPixmap));
    if (!image) return 0;
    int count = 0;
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long pixel = XGetPixel(image.get(), x, y);
        if (is_orange((pixel >> red_shift_) & 0xff, (pixel >> green_shift_) & 0xff,
                      (pixel >> blue_shift_) & 0xff)) {
          ++count;
        }
      }
    }
    return count;
  }

 private:
  Display* display_;
  Window root_;
  Visual* visual_;
  int red_shift_, green_shift_, blue_shift_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: screen_probe TIMEOUT_MS NAME:X0,Y0,X1,Y1:MIN_PIXELS ...\n", stderr);
    return 2;
  }
  const long timeout_ms = std::strtol(argv[1], nullptr, 10);
  if (timeout_ms <= 0) {
    std::fprintf(stderr, "screen_probe: cannot read the time limit %s\n", argv[1]);
    return 2;
  }
  std::vector<Box> boxes;
  for (int i = 2; i < argc; ++i) {
    auto box = parse_box(argv[i]);
    if (!box) {
      std::fprintf(stderr, "screen_probe: cannot read the box %s\n", argv[i]);
      return 2;
    }
    boxes.push_back(std::move(*box));
  }
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("screen_probe: cannot open the display\n", stderr);
    return 1;
  }
  const ScreenReader screen(display.get());
  if (!screen.supported()) {
    std::fputs("screen_probe: the screen is not a 24-bit TrueColor screen\n", stderr);
    return 1;
  }

  const auto report = [](const Box& box, long long seen_us) {
    std::printf("%s %lld %lld\n", box.name.c_str(), seen_us, box.missed_us);
    std::fflush(stdout);
  };
  const auto look = [&screen](Box& box) {
    const long long began = wall_us();
    box.seen = screen.orange_pixels(box) >= box.min_pixels;
    if (!box.seen) box.missed_us = began;
    return box.seen;
  };
  // The first look tells the caller that watching has begun; whatever shows already was there
  // before anything the caller starts next.
  for (auto& box : boxes) look(box);
  std::puts("ready");
  std::fflush(stdout);
  for (const auto& box : boxes) {
    if (box.seen) report(box, wall_us());
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!boxes.back().seen && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(poll_pause);
    for (auto& box : boxes) {
      if (!box.seen && look(box)) report(box, wall_us());
    }
  }
  for (const auto& box : boxes) {
    if (!box.seen) std::printf("%s - -\n", box.name.c_str());
  }
  return 0;
}
