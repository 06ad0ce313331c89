// The tray icon: an image, a tooltip, a menu built by Menus, and clicks on the icon itself.
// A desktop without a tray component has none; every call then does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/menus.h"

namespace pelmor::shell {

// Straight (not premultiplied) RGBA, rows top to bottom, 4 bytes a pixel, no padding.
struct IconImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class ClickButton { left, middle, right };
enum class ClickState { pressed, released };

struct TrayClick {
  ClickButton button = ClickButton::left;
  ClickState state = ClickState::released;
  bool double_click = false;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::optional<IconImage> image;
  MenuId menu = 0;
  std::function<void(const TrayClick&)> on_click;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // The package's default window icon; nothing when the package has none.
  virtual std::optional<IconImage> default_icon() = 0;
  // Makes the tray icon. Without a tray component on this desktop there is no icon and no
  // error: the program runs on without one.
  virtual std::expected<void, std::string> create_tray(const TraySpec& options) = 0;
  virtual bool has_tray() = 0;
  virtual void set_tray_menu(MenuId menu) = 0;
  virtual void set_tray_image(const IconImage& image) = 0;
  virtual void set_tray_tooltip(std::string_view text) = 0;
};

}  // namespace pelmor::shell
