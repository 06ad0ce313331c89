// Recording stand-ins for the desktop's roles around the window (menus, tray, notifications,
// launcher badge), for unit tests of logic only. They write what they were asked into the
// shell's list of calls, so one list shows the order across all of them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/menus.h"
#include "shell/notifier.h"
#include "shell/tray.h"

namespace pelmor::test {

// Keeps each built menu under the id it returned, so a test can fire the menu's callback with
// choose() and read check states. Ids come from a counter starting at 1 and are not reused after
// drop_menu.
class FakeMenus : public shell::Menus {
 public:
  struct Menu {
    std::vector<shell::MenuEntry> entries;
    std::function<void(std::string_view)> on_item;
    std::map<std::string, bool, std::less<>> checked;
  };

  explicit FakeMenus(std::vector<std::string>& calls) : calls_(calls) {}

  std::map<shell::MenuId, Menu> menus;
  // Entries whose id is listed here fail to be created.
  std::vector<std::string> failing_ids;

  // Chooses an item as the user would.
  void choose(shell::MenuId menu, std::string_view id) { menus.at(menu).on_item(id); }
  // at() throws std::out_of_range for an unknown menu or for an id that was not collected as a
  // check entry, so asking about the wrong item fails loudly.
  bool is_checked(shell::MenuId menu, const std::string& id) { return menus.at(menu).checked.at(id); }

  std::expected<shell::MenuId, std::string> build_menu(
      const std::vector<shell::MenuEntry>& entries,
      std::function<void(std::string_view)> on_item) override {
    Menu menu{entries, std::move(on_item), {}};
    // A failing id anywhere, including among nested children, fails the whole build before an id
    // is taken or a call is recorded, so last_id_ does not advance.
    if (!collect(entries, menu)) return std::unexpected("the item could not be made");
    const shell::MenuId id = ++last_id_;
    menus[id] = std::move(menu);
    calls_.push_back("build_menu " + std::to_string(id));
    return id;
  }
  void popup_menu(shell::MenuId menu, double x, double y) override {
    // Unknown or dropped menus are ignored and leave no call; the coordinates are truncated to
    // ints, so x = 12.7 records as 12.
    if (!menus.contains(menu)) return;
    calls_.push_back("popup_menu " + std::to_string(menu) + " at " + std::to_string(int(x)) +
                     "," + std::to_string(int(y)));
  }
  void drop_menu(shell::MenuId menu) override {
    if (menus.erase(menu) > 0) calls_.push_back("drop_menu " + std::to_string(menu));
  }
  // No call is recorded here, so tests read the result through is_checked; ids that were not
  // collected as check entries are ignored.
  void set_checked(shell::MenuId menu, std::string_view id, bool on) override {
    const auto it = menus.find(menu);
    if (it == menus.end()) return;
    if (auto item = it->second.checked.find(id); item != it->second.checked.end()) {
      item->second = on;
    }
  }

 private:
  // Walks the entries depth first, each entry before its children, storing every check entry's
  // initial state by id; when an id repeats, the last one seen wins. Entries without an id never
  // fail.
  bool collect(const std::vector<shell::MenuEntry>& entries, Menu& menu) {
    for (const auto& entry : entries) {
      if (std::find(failing_ids.begin(), failing_ids.end(), entry.id) != failing_ids.end() &&
          !entry.id.empty()) {
        return false;
      }
      if (entry.kind == shell::MenuEntry::Kind::check) menu.checked[entry.id] = entry.checked;
      if (!collect(entry.children, menu)) return false;
    }
    return true;
  }

  // A reference to the caller's vector, which must outlive the fake.
  std::vector<std::string>& calls_;
  shell::MenuId last_id_ = 0;
};

// create_tray always records its call and succeeds; when available is false it creates nothing, so
// has_tray() stays false and later menu and image calls are dropped unrecorded.
class FakeTray : public shell::Tray {
 public:
  explicit FakeTray(std::vector<std::string>& calls) : calls_(calls) {}

  std::optional<shell::IconImage> icon;  // the package's default icon
  bool available = true;                 // a tray component on this desktop
  std::optional<shell::TraySpec> created;
  shell::MenuId menu = 0;
  std::vector<shell::IconImage> images;  // every image set after creation
  std::optional<std::string> tooltip;

  std::optional<shell::IconImage> default_icon() override { return icon; }
  std::expected<void, std::string> create_tray(const shell::TraySpec& options) override {
    calls_.push_back("create_tray " + options.id);
    if (!available) return {};
    created = options;
    menu = options.menu;
    tooltip = options.tooltip;
    return {};
  }
  bool has_tray() override { return created.has_value(); }
  void set_tray_menu(shell::MenuId id) override {
    if (!created) return;
    calls_.push_back("set_tray_menu " + std::to_string(id));
    menu = id;
  }
  void set_tray_image(const shell::IconImage& image) override {
    if (!created) return;
    calls_.push_back("set_tray_image");
    images.push_back(image);
  }
  // Unlike the other setters, this call is recorded even without a tray, though the stored tooltip
  // only changes once a tray exists.
  void set_tray_tooltip(std::string_view text) override {
    calls_.push_back("set_tray_tooltip " + std::string(text));
    if (created) tooltip = text;
  }

 private:
  std::vector<std::string>& calls_;
};

// Writes (title, body) pairs into a list the test owns rather than into the shared calls list;
// clicks grows in step, so clicks[i] goes with the i-th pair this notifier added.
class FakeNotifier : public shell::Notifier {
 public:
  using Shown = std::vector<std::pair<std::string, std::string>>;
  explicit FakeNotifier(Shown& shown) : shown_(shown) {}

  // The click action of each notification shown, in order; empty for those without one.
  std::vector<std::function<void()>> clicks;

  void notify(std::string_view title, std::string_view body,
              std::function<void()> on_click) override {
    shown_.emplace_back(std::string(title), std::string(body));
    clicks.push_back(std::move(on_click));
  }

 private:
  Shown& shown_;
};

class FakeBadge : public shell::Badge {
 public:
  explicit FakeBadge(std::vector<std::string>& calls) : calls_(calls) {}
  std::optional<int> count;
  void set_badge_count(std::optional<int> value) override {
    // An empty optional records clear_badge; a count of 0 still records "set_badge_count 0".
    calls_.push_back(value ? "set_badge_count " + std::to_string(*value) : "clear_badge");
    count = value;
  }

 private:
  std::vector<std::string>& calls_;
};

}  // namespace pelmor::test
