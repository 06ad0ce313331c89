/*
 * Shows and clears reply waiting on the tray icon, its tooltip and the window badge.
 * set_reply_waiting keeps the shared reply_waiting flag and touches the tray and badge only when
 * the flag changes. Turning it off sets the default icon without the dot.
 */
#include "app/reply_waiting.h"

#include <algorithm>

namespace pelmor::app {
namespace {

constexpr std::string_view tooltip_idle = "Pelmor";
constexpr std::string_view tooltip_waiting = "Pelmor \u2014 reply waiting";

}  // namespace

void draw_reply_dot(shell::IconImage& icon) {
  const int w = icon.width, h = icon.height;
  // Returns without drawing when the buffer holds fewer than width × height × 4 RGBA bytes.
  if (w <= 0 || h <= 0 || icon.rgba.size() < static_cast<std::size_t>(w) * h * 4) return;
  // Single precision throughout: the icon's pixels are the same on every machine.
  float r = static_cast<float>(std::min(w, h)) * 0.22f;
  // The radius is 22% of the shorter side, at least 4; for example, a 32×32 icon gives r = 7.04,
  // centred at (23.96, 8.04).
  if (!(r > 4.0f)) r = 4.0f;
  const float cx = static_cast<float>(w) - r - 1.0f;
  const float cy = 1.0f + r;
  // Pixels within squared distance r² become red, those up to (r+1.2)² become the white ring, and
  // the rest keep their colour.
  const float ring = (r + 1.2f) * (r + 1.2f);
  const float disc = r * r;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) - cx;
      const float dy = static_cast<float>(y) - cy;
      const float d2 = dx * dx + dy * dy;
      if (d2 > ring) continue;
      auto* pixel = &icon.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      if (d2 <= disc) {
        pixel[0] = 232, pixel[1] = 17, pixel[2] = 35, pixel[3] = 255;
      } else {
        pixel[0] = 255, pixel[1] = 255, pixel[2] = 255, pixel[3] = 255;
      }
    }
  }
}

void set_reply_waiting(App& app, bool on) {
  if (app.state.reply_waiting.exchange(on) == on) return;
  auto& tray = app.shell.tray();
  if (tray.has_tray()) {
    if (auto icon = tray.default_icon()) {
      if (on) draw_reply_dot(*icon);
      tray.set_tray_image(*icon);
    }
    tray.set_tray_tooltip(on ? tooltip_waiting : tooltip_idle);
  }
  if (app.shell.has_window()) app.shell.badge().set_badge_count(on ? std::optional(1) : std::nullopt);
}

}  // namespace pelmor::app
