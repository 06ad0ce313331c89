/*
 * Tests the application menu: its layout, building it with the Open at Login tick, popping it up,
 * the action of each item, and the open-at-login toggle shared with the tray menu. A recursive
 * `describe` flattens entries into one string per leaf, so whole menus compare as string vectors.
 * `MenuHarness` provides the desktop harness with the app view on a chat page. Results are read
 * from the fake shell's recorded calls, its scripts and its fake menus.
 */
#include "app/menu.h"

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/navigation.h"
#include "app/tray.h"
#include "desktop_harness.h"
#include "support/env.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

using shell::MenuEntry;
using test::AppHarness;

// One line per entry: "File > new-chat New Chat [CmdOrCtrl+N]", "File > ---", ...
void describe(const std::vector<MenuEntry>& entries, const std::string& where,
              std::vector<std::string>& out) {
  // A submenu's children are prefixed with that submenu's own label only, not the outer prefix, so
  // a deeper level would show just its nearest title.
  for (const auto& e : entries) {
    switch (e.kind) {
      case MenuEntry::Kind::submenu: describe(e.children, e.label + " > ", out); break;
      case MenuEntry::Kind::separator: out.push_back(where + "---"); break;
      // Standard items print as their enum's integer value, and the expected list builds the same
      // form with the same cast.
      case MenuEntry::Kind::standard:
        out.push_back(where + "standard " + std::to_string(static_cast<int>(e.standard)));
        break;
      // Covers plain and check items, e.g. "File > check open-at-login Open at Login ticked". The
      // accelerator appears in brackets only when set.
      default:
        out.push_back(where + (e.kind == MenuEntry::Kind::check ? "check " : "") + e.id + " " +
                      e.label + (e.accelerator.empty() ? "" : " [" + e.accelerator + "]") +
                      (e.checked ? " ticked" : ""));
    }
  }
}

std::vector<std::string> describe(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  describe(entries, "", out);
  return out;
}

// The app view starts at /chat/42, which is the page the reload item navigates back to.
struct MenuHarness : test::DesktopHarness {
  MenuHarness() : DesktopHarness("https://web.example/chat/42") {}
};

TEST(AppMenu, HoldsTheItemsInOrder) {
  using S = shell::StandardItem;
  const auto standard = [](S s) { return "standard " + std::to_string(static_cast<int>(s)); };
  const std::vector<std::string> expected = {
      "File > new-chat New Chat [CmdOrCtrl+N]",
      "File > ---",
      "File > settings Settings\u2026 [CmdOrCtrl+,]",
      "File > ---",
      "File > check open-at-login Open at Login ticked",
      "File > ---",
      "File > " + standard(S::close_window),
      "File > ---",
      "File > quit Quit Pelmor",
      "Edit > " + standard(S::undo),
      "Edit > " + standard(S::redo),
      "Edit > ---",
      "Edit > " + standard(S::cut),
      "Edit > " + standard(S::copy),
      "Edit > " + standard(S::paste),
      "Edit > " + standard(S::select_all),
      "View > open-palette Command Palette [CmdOrCtrl+K]",
      "View > focus-composer Focus Composer [CmdOrCtrl+L]",
      "View > toggle-sidebar Toggle Sidebar",
      "View > ---",
      "View > reload Reload [CmdOrCtrl+R]",
      "Window > " + standard(S::minimize),
      "Window > " + standard(S::maximize),
  };
  // With true the Open at Login item reads ticked. With false only the four submenu titles are
  // compared.
  EXPECT_EQ(describe(app_menu_entries(true)), expected);
  std::vector<std::string> titles;
  for (const auto& submenu : app_menu_entries(false)) titles.push_back(submenu.label);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window"}));
}

TEST(AppMenu, IsBuiltWithTheLaunchAtLoginTickAndFailsWithItsItems) {
  MenuHarness h;
  // Even a bare "[Desktop Entry]" counts as enabled when the menu is built, so the item starts
  // ticked.
  ASSERT_TRUE(util::write_file_whole(h.autostart(), "[Desktop Entry]\n"));
  ASSERT_TRUE(build_app_menu(h.app));
  ASSERT_TRUE(h.app.state.app_menu);
  EXPECT_TRUE(h.shell.fake_menus.is_checked(*h.app.state.app_menu, "open-at-login"));

  MenuHarness failing;
  // When one item cannot be added the build fails and no menu handle is kept.
  failing.shell.fake_menus.failing_ids = {"reload"};
  EXPECT_FALSE(build_app_menu(failing.app));
  EXPECT_FALSE(failing.app.state.app_menu);
}

TEST(AppMenu, PopsUpUnderThePagesButtonFromEveryEntryPoint) {
  MenuHarness h;
  install_commands(h.app);
  ASSERT_TRUE(build_app_menu(h.app));
  // Every popup is recorded with the menu's handle at 6,36.
  const auto popup = "popup_menu " + std::to_string(*h.app.state.app_menu) + " at 6,36";

  open_app_menu(h.app);
  EXPECT_EQ(app_navigation_policy(h.app, "pelmor://menu/anything?x=1"), shell::Navigation::deny);
  std::string answer;
  h.shell.invoke_handler({"app", "http://127.0.0.1:5000/chat", "open_app_menu", "{}"},
                         [&answer](auto reply) { answer = reply ? *reply : reply.error(); });
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(std::count(h.shell.calls.begin(), h.shell.calls.end(), popup), 3);

  // Without window `main`, or without the menu, nothing pops up.
  h.shell.calls.clear();
  // Navigation stays denied without window `main`, but nothing pops up. An unbuilt menu pops up
  // nothing either.
  h.shell.window_exists = false;
  EXPECT_EQ(app_navigation_policy(h.app, "pelmor://menu"), shell::Navigation::deny);
  MenuHarness unbuilt;
  open_app_menu(unbuilt.app);
  EXPECT_TRUE(h.shell.calls.empty());
  EXPECT_TRUE(unbuilt.shell.calls.empty());
}

TEST(AppMenu, EachItemRunsItsAction) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    std::vector<std::string> scripts;
  };
  const std::vector<std::string> focus = {"unminimize_window", "show_window", "focus_window"};
  const Case cases[] = {
      {"quit", {"quit"}, {}},
      {"reload", {"navigate_view app https://web.example/chat/42"}, {}},
      {"new-chat", focus, {std::string(new_chat_script)}},
      {"settings", {"navigate_view app https://web.example/settings"}, {}},
      {"open-palette", {}, {"window.dispatchEvent(new Event('pelmor:open-command-palette'))"}},
      {"toggle-sidebar", {}, {"window.dispatchEvent(new Event('pelmor:toggle-sidebar-collapsed'))"}},
      {"focus-composer", {}, {std::string(focus_composer_script)}},
      {"tray-open", {}, {}},  // another menu's id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    MenuHarness h;
    h.app.web_url = "https://web.example//";
    // A pending path is set, so the final check can show that only new-chat clears it. Reload goes
    // to the view's current page, not to this path.
    h.app.state.pending_path.set("/jobs");
    handle_app_menu_item(h.app, c.id);
    EXPECT_EQ(h.shell.calls, c.calls);
    std::vector<std::string> scripts;
    for (const auto& [label, script] : h.shell.scripts) scripts.push_back(label + ": " + script);
    std::vector<std::string> expected;
    for (const auto& script : c.scripts) expected.push_back("app: " + script);
    EXPECT_EQ(scripts, expected);
    EXPECT_EQ(h.app.state.pending_path.get().has_value(), c.id != "new-chat");
  }
}

TEST(AppMenu, ReloadAndScriptsDoNothingWithoutTheAppView) {
  // A bare `AppHarness` has no app view, so items aimed at it record nothing.
  AppHarness h;
  for (const auto* id : {"reload", "open-palette", "focus-composer"}) {
    handle_app_menu_item(h.app, id);
  }
  EXPECT_TRUE(h.shell.calls.empty());
  EXPECT_TRUE(h.shell.scripts.empty());
}

TEST(AppMenu, SettingsInLocalModeGoesToTheGate) {
  MenuHarness h;
  // With a gate present, settings goes to the gate's origin instead of the web URL.
  h.app.gate = std::make_shared<gateway::GateState>();
  h.app.gate->origin = "http://127.0.0.1:41234";
  handle_app_menu_item(h.app, "settings");
  EXPECT_EQ(h.shell.calls,
            std::vector<std::string>{"navigate_view app http://127.0.0.1:41234/settings"});
}

TEST(OpenAtLogin, OneToggleTicksEveryItemAndTheEntryFollows) {
  MenuHarness h;
  ASSERT_TRUE(build_app_menu(h.app));
  ASSERT_TRUE(create_tray_icon(h.app));
  const auto app_menu = *h.app.state.app_menu;
  const auto tray_menu = h.shell.fake_tray.menu;
  auto& menus = h.shell.fake_menus;
  EXPECT_FALSE(menus.is_checked(app_menu, "open-at-login"));

  // One toggle writes the autostart entry and ticks the item in both the app menu and the tray
  // menu, because every open-at-login item is tracked in one list.
  menus.choose(app_menu, "open-at-login");
  EXPECT_TRUE(std::filesystem::exists(h.autostart()));
  EXPECT_TRUE(menus.is_checked(app_menu, "open-at-login"));
  EXPECT_TRUE(menus.is_checked(tray_menu, "tray-open-at-login"));

  // A tray menu rebuilt since then starts ticked and takes the old one's place in the list;
  // the next toggle reaches it too.
  set_tray_apps(h.app, {{"a", "A"}});
  const auto rebuilt = h.shell.fake_tray.menu;
  ASSERT_NE(rebuilt, tray_menu);
  EXPECT_FALSE(menus.menus.contains(tray_menu));
  EXPECT_EQ(h.app.state.open_at_login_items.get().size(), 2u);
  EXPECT_TRUE(menus.is_checked(rebuilt, "tray-open-at-login"));
  menus.choose(rebuilt, "tray-open-at-login");
  EXPECT_FALSE(std::filesystem::exists(h.autostart()));
  EXPECT_FALSE(menus.is_checked(app_menu, "open-at-login"));
  EXPECT_FALSE(menus.is_checked(rebuilt, "tray-open-at-login"));
}

// After a failed switch the tick is set from what the desktop reports. With no configuration
// folder there is no answer, so the tick shows the toggle's target, which here is on, since the
// first toggle left it off.
TEST(OpenAtLogin, AFailedSwitchLeavesTheTickAtWhatTheDesktopSays) {
  MenuHarness h;
  // The autostart folder cannot be made: its parent is a file.
  ASSERT_TRUE(util::write_file_whole(h.config / "blocked", "x"));
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (h.config / "blocked").string());
  ASSERT_TRUE(build_app_menu(h.app));
  toggle_open_at_login(h.app);
  EXPECT_FALSE(h.shell.fake_menus.is_checked(*h.app.state.app_menu, "open-at-login"));

  // With no configuration folder at all nothing answers, and the tick shows the target.
  test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv no_home("HOME", std::nullopt);
  toggle_open_at_login(h.app);
  EXPECT_TRUE(h.shell.fake_menus.is_checked(*h.app.state.app_menu, "open-at-login"));
}

}  // namespace
}  // namespace pelmor::app
