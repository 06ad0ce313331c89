/*
 * Tests the tray: filtering the list of apps, building the menu entries, creating the icon,
 * rebuilding the menu when the page sends a new list through set_tray_apps, and what each menu
 * item and click does. Entries are compared as "id label" text through labels(). TrayHarness
 * creates the icon first and clears the log, so each test sees only its own calls. Several cases
 * set a pending path, because the actions that open the window clear it.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/menu.h"
#include "desktop_harness.h"
#include "engine/build_state.h"
#include "support/env.h"

namespace pelmor::app {
namespace {

using test::AppHarness;

std::vector<std::string> labels(const std::vector<shell::MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // Separators carry no id or label, so they are written as "---".
    out.push_back(e.kind == shell::MenuEntry::Kind::separator ? "---" : e.id + " " + e.label);
  }
  return out;
}

std::vector<TrayApp> numbered(int count) {
  std::vector<TrayApp> apps;
  for (int i = 1; i <= count; ++i) apps.push_back({"app" + std::to_string(i), "App " + std::to_string(i)});
  return apps;
}

// With the tray icon made.
struct TrayHarness : test::DesktopHarness {
  TrayHarness() : DesktopHarness("https://web.example/dashboard") {
    // The log is cleared after the icon is made, so tests compare only the calls their own actions
    // cause.
    static_cast<void>(create_tray_icon(app));
    shell.calls.clear();
  }
};

TEST(TrayApps, KeepsTheFirstTwelveValidEntries) {
  auto fifteen = numbered(15);
  EXPECT_EQ(filter_tray_apps(fifteen).size(), 12u);
  EXPECT_EQ(filter_tray_apps(fifteen).back().id, "app12");

  // These ids are rejected: one with a space, an empty one, one of 129 characters, one with a
  // non-ASCII letter and one with a slash. The 128-character id comes after twelve valid entries,
  // so it would be dropped either way.
  std::vector<TrayApp> mixed = {{"a b", "Space"}, {"", "Empty"}, {std::string(129, 'x'), "Long"},
                                {"caf\u00e9", "Accent"}, {"a/b", "Slash"}};
  for (auto& app : numbered(12)) mixed.push_back(app);
  mixed.push_back({std::string(128, 'y'), "Longest"});
  const auto kept = filter_tray_apps(mixed);
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept.front().id, "app1");
  EXPECT_EQ(kept.back().id, "app12");
  // An id of letters, a digit, a dash and an underscore passes, and the empty name does not
  // matter.
  EXPECT_EQ(filter_tray_apps({{"Z-_9", ""}}).size(), 1u);  // the name is not examined
}

TEST(TrayMenu, ListsTheAppsBetweenTheirSeparatorsOnlyWhenThereAreAny) {
  const std::vector<std::string> without = {
      "tray-open Open Pelmor", "tray-new-chat New Chat", "---",
      "tray-stop-build Stop build", "tray-open-at-login Open at Login", "---",
      "tray-quit Quit Pelmor"};
  EXPECT_EQ(labels(tray_menu_entries({}, false)), without);
  const std::vector<std::string> with = {
      "tray-open Open Pelmor", "tray-new-chat New Chat", "---", "tray-app:x_1 Notes",
      "tray-app:y Mail", "---", "tray-stop-build Stop build",
      "tray-open-at-login Open at Login", "---", "tray-quit Quit Pelmor"};
  EXPECT_EQ(labels(tray_menu_entries({{"x_1", "Notes"}, {"y", "Mail"}}, true)), with);
  // With no apps, index 4 is the open-at-login entry, a check item whose state comes from the
  // second argument.
  EXPECT_TRUE(tray_menu_entries({}, true)[4].checked);
  EXPECT_EQ(tray_menu_entries({}, true)[4].kind, shell::MenuEntry::Kind::check);
}

TEST(TrayIcon, IsCreatedAsMainWithItsTooltipImageAndMenu) {
  AppHarness h;
  h.shell.fake_tray.icon = shell::IconImage{1, 1, {1, 2, 3, 4}};
  ASSERT_TRUE(create_tray_icon(h.app));
  const auto& created = *h.shell.fake_tray.created;
  EXPECT_EQ(created.id, "main");
  EXPECT_EQ(created.tooltip, "Pelmor");
  ASSERT_TRUE(created.image);
  EXPECT_EQ(created.image->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(labels(h.shell.fake_menus.menus.at(created.menu).entries).front(),
            "tray-open Open Pelmor");

  // A desktop without a tray: no icon and no error. A menu that cannot be made fails.
  AppHarness bare;
  bare.shell.fake_tray.available = false;
  EXPECT_TRUE(create_tray_icon(bare.app));
  EXPECT_FALSE(bare.shell.fake_tray.has_tray());
  AppHarness failing;
  failing.shell.fake_menus.failing_ids = {"tray-quit"};
  EXPECT_FALSE(create_tray_icon(failing.app));
}

TEST(SetTrayApps, ThePagesListRebuildsTheMenu) {
  TrayHarness h;
  install_commands(h.app);
  std::string answer;
  const auto invoke = [&](const std::string& args) {
    h.shell.invoke_handler({"app", "http://127.0.0.1:5000/", "set_tray_apps", args},
                           [&answer](auto reply) { answer = reply ? *reply : reply.error(); });
  };
  nlohmann::json apps = nlohmann::json::array();
  for (int i = 0; i < 15; ++i) apps.push_back({{"id", "a" + std::to_string(i)}, {"name", "N"}});
  // The current menu handle is kept to check that it is dropped once the new menu is set.
  const auto first = h.shell.fake_tray.menu;
  invoke(nlohmann::json{{"apps", apps}}.dump());
  // A successful command answers JSON null.
  EXPECT_EQ(answer, "null");
  const auto menu = h.shell.fake_tray.menu;
  // The new menu is built and set on the tray before the old one is dropped.
  EXPECT_EQ(h.shell.calls, (std::vector<std::string>{"build_menu " + std::to_string(menu),
                                                     "set_tray_menu " + std::to_string(menu),
                                                     "drop_menu " + std::to_string(first)}));
  // That is the 7 fixed entries, the 12 kept apps and the separator that closes the app list.
  EXPECT_EQ(h.shell.fake_menus.menus.at(menu).entries.size(), 7u + 12u + 1u);
  EXPECT_EQ(h.app.state.tray_apps.get().size(), 12u);

  // An empty list takes the apps and their separator away.
  invoke(R"({"apps": []})");
  EXPECT_EQ(labels(h.shell.fake_menus.menus.at(h.shell.fake_tray.menu).entries),
            labels(tray_menu_entries({}, false)));
  // An app without a name is refused with an error that names the expected shape.
  invoke(R"({"apps": [{"id": "x"}]})");
  EXPECT_EQ(answer, "Invalid arguments for set_tray_apps: `apps` must be a list of apps, each "
                    "with a text `id` and `name`.");
}

TEST(TrayMenu, EachItemRunsItsAction) {
  const std::vector<std::string> focus = {"unminimize_window", "show_window", "focus_window"};
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    bool script;
  };
  auto app_calls = focus;
  app_calls.push_back("navigate_view app https://web.example/apps/x_1");
  // An app item navigates the app view to the apps path under the web URL.
  const Case cases[] = {
      {"tray-app:x_1", app_calls, false},
      {"tray-app:dashboard/../x", focus, false},  // refused by the in-app paths
      {"tray-open", focus, false},
      {"tray-new-chat", focus, true},
      {"tray-stop-build", {"set_tray_tooltip Pelmor"}, false},
      {"tray-quit", {"quit"}, false},
      {"new-chat", {}, false},  // the app menu's id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TrayHarness h;
    // Opening actions clear the pending path; the others leave it as it is.
    h.app.state.pending_path.set("/jobs");
    handle_tray_menu_item(h.app, c.id);
    EXPECT_EQ(h.shell.calls, c.calls);
    EXPECT_EQ(h.shell.scripts.size(), c.script ? 1u : 0u);
    if (c.script) {
      EXPECT_EQ(h.shell.scripts[0].second, new_chat_script);
    }
    const bool opens = c.id.starts_with("tray-app:") || c.id == "tray-open" || c.id == "tray-new-chat";
    EXPECT_EQ(h.app.state.pending_path.get().has_value(), !opens);
  }
}

TEST(TrayMenu, AnAppAlreadyShownIsNotLoadedAgain) {
  TrayHarness h;
  // The current URL differs only by a trailing slash, and that still counts as already shown.
  h.shell.views.at("app").url = "https://web.example/apps/x_1/";
  handle_tray_menu_item(h.app, "tray-app:x_1");
  EXPECT_EQ(h.shell.calls,
            (std::vector<std::string>{"unminimize_window", "show_window", "focus_window"}));
}

TEST(TrayMenu, StopBuildAsksTheRunningBuildToStop) {
  TrayHarness h;
  // The stop request is a shared flag, so any request left over is taken first.
  static_cast<void>(engine::take_stop_request());
  handle_tray_menu_item(h.app, "tray-stop-build");
  EXPECT_TRUE(engine::take_stop_request());
  // Stopping also sets the tooltip back to the plain name.
  EXPECT_EQ(h.shell.fake_tray.tooltip, "Pelmor");
}

TEST(TrayClick, OnlyALeftReleaseOpensTheWindow) {
  using shell::ClickButton;
  using shell::ClickState;
  struct Case {
    shell::TrayClick click;
    bool opens;
  };
  const Case cases[] = {
      {{ClickButton::left, ClickState::released, false}, true},
      {{ClickButton::left, ClickState::pressed, false}, false},
      {{ClickButton::left, ClickState::released, true}, false},
      {{ClickButton::right, ClickState::released, false}, false},
      {{ClickButton::middle, ClickState::released, false}, false},
  };
  for (const auto& c : cases) {
    TrayHarness h;
    h.app.state.pending_path.set("/jobs");
    // The click handler given at creation is called directly, as the desktop would call it.
    h.shell.fake_tray.created->on_click(c.click);
    EXPECT_EQ(!h.shell.calls.empty(), c.opens);
    EXPECT_EQ(h.app.state.pending_path.get().has_value(), !c.opens);
  }
}

}  // namespace
}  // namespace pelmor::app
