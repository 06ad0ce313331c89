// Menus the desktop layer builds and shows: the application menu popped up over window `main`
// and the tray's menu. The program describes a menu as a list of entries and learns which item
// was chosen by its id.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::shell {

// Items whose label and behaviour are the desktop's own.
enum class StandardItem { close_window, undo, redo, cut, copy, paste, select_all, minimize, maximize };

struct MenuEntry {
  enum class Kind { item, check, separator, standard, submenu };
  Kind kind = Kind::item;
  std::string id;           // item and check entries
  std::string label;        // item, check and submenu entries
  std::string accelerator;  // e.g. "CmdOrCtrl+N"; empty: none
  bool checked = false;     // check entries
  StandardItem standard = StandardItem::undo;
  std::vector<MenuEntry> children;  // submenu entries
};

using MenuId = std::uint64_t;

class Menus {
 public:
  virtual ~Menus() = default;

  // Builds a menu; `on_item` gets the id of every item or check item chosen in it. Returns the
  // menu's id, or the error of the first entry that could not be made.
  virtual std::expected<MenuId, std::string> build_menu(
      const std::vector<MenuEntry>& entries, std::function<void(std::string_view id)> on_item) = 0;
  // Pops the menu up over window `main`, its corner at this logical position of the window's
  // content area. Nothing happens without the window or the menu.
  virtual void popup_menu(MenuId menu, double x, double y) = 0;
  // Ticks or clears a check item; nothing happens when the menu or the item is gone.
  virtual void set_checked(MenuId menu, std::string_view item_id, bool checked) = 0;
  // Lets a menu go once nothing shows it any more; its items then choose nothing.
  virtual void drop_menu(MenuId menu) = 0;
};

}  // namespace pelmor::shell
