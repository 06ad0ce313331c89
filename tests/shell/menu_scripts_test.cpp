// The new-chat and focus-composer scripts of the menus, run by the GTK shell in a real WebKit
// view against pages served on loopback: which page events each page receives, and where it
// goes. Runs under Xvfb (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "app/menu.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/spin.h"
#include "support/env.h"
#include "support/http_service.h"
#include "support/temp_dir.h"

namespace pelmor::shell::gtk {
namespace {

using namespace std::chrono_literals;

using test::spin_until;

// Every page reports the page events it receives with a beacon, which outlives a navigation
// the same script starts. Beacons travel on connections of their own, so each carries its
// place in the order, and the case it belongs to (the page's own query).
constexpr std::string_view page =
    "<!doctype html><title>page</title><script>let seen = 0;"
    "for (const name of ['pelmor:new-chat', 'pelmor:close-command-palette', "
    "'pelmor:focus-composer']) {"
    "  window.addEventListener(name, () => navigator.sendBeacon('/event/' + (++seen) + '/' +"
    "    name.slice(7) + '?at=' + encodeURIComponent(location.pathname) + '&' +"
    "    location.search.slice(1)));"
    "}</script>";

TEST(MenuScripts, NewChatAndFocusComposerInARealPage) {
  test::TempDir home;
  test::ScopedEnv data_home{"XDG_DATA_HOME", (home / "data").string()};
  test::ScopedEnv cache_home{"XDG_CACHE_HOME", (home / "cache").string()};
  test::HttpService service([](const test::ServiceRequest& request, int fd) {
    if (request.method == "GET") {
      test::write_bytes(fd, test::http_answer(200, "OK", {"Content-Type: text/html"}, page));
    } else {
      test::write_bytes(fd, test::http_answer(204, "No Content", {}, ""));
    }
  });
  struct Case {
    std::string_view script;
    std::string path;
    std::vector<std::string> events;  // "name at path", in order
    bool goes_to_chat;
  };
  const Case cases[] = {
      {app::new_chat_script, "/chat", {"new-chat at /chat"}, false},
      {app::new_chat_script, "/chat/42/", {"new-chat at /chat/42/"}, true},
      {app::new_chat_script, "/dashboard", {}, true},
      {app::focus_composer_script, "/chat", {"close-command-palette at /chat",
                                             "focus-composer at /chat"}, false},
      {app::focus_composer_script, "/chat/42/", {"close-command-palette at /chat/42/",
                                                 "focus-composer at /chat/42/"}, false},
      {app::focus_composer_script, "/dashboard", {"close-command-palette at /dashboard",
                                                  "focus-composer at /dashboard"}, true},
  };

  GtkApplication* application =
      gtk_application_new("com.pelmor.test.menuscripts", G_APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
  {
    GtkShell shell(application, "");
    ASSERT_TRUE(shell.create_window({.title = "test", .width = 400, .height = 300}));
    int loads = 0;
    ViewSpec view;
    view.label = "app";
    view.width = 400;
    view.height = 300;
    view.on_load_finished = [&] { ++loads; };
    ASSERT_TRUE(shell.add_view(view));
    ASSERT_TRUE(shell.show_window());

    const auto requests_since = [&](std::size_t from, std::string_view method) {
      std::vector<std::string> out;
      const auto all = service.requests();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].method == method) out.push_back(all[i].target);
      }
      return out;
    };
    int number = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.script.substr(0, 40)) + " on " + c.path);
      const std::string tag = "case=" + std::to_string(++number);
      const std::string url = service.base_url() + c.path + "?" + tag;
      const int before = loads;
      shell.navigate_view("app", url);
      ASSERT_TRUE(spin_until([&] { return loads > before && shell.view_url("app") == url; }));
      const std::size_t mark = service.requests().size();
      const int loads_at_mark = loads;
      shell.eval_script("app", c.script);
      // A last beacon marks the end of what the script did at once.
      shell.eval_script("app", "navigator.sendBeacon('/done')");
      ASSERT_TRUE(spin_until([&] {
        const auto posts = requests_since(mark, "POST");
        return std::find(posts.begin(), posts.end(), "/done") != posts.end();
      }));
      // The scripts go to "/chat" itself, without the page's query.
      const auto went_to_chat = [&] {
        const auto gets = requests_since(mark, "GET");
        return std::find(gets.begin(), gets.end(), "/chat") != gets.end();
      };
      if (c.goes_to_chat) {
        EXPECT_TRUE(spin_until(went_to_chat));
        // Settled before the next case navigates, so that no late load is taken for its own.
        EXPECT_TRUE(spin_until([&] {
          return loads > loads_at_mark && shell.view_url("app") == service.base_url() + "/chat";
        }));
      } else {
        static_cast<void>(spin_until([] { return false; }, 1s));
        EXPECT_FALSE(went_to_chat());
      }
      std::map<int, std::string> ordered;
      for (const auto& target : requests_since(mark, "POST")) {
        if (!target.starts_with("/event/") || !target.ends_with("&" + tag)) continue;
        const auto slash = target.find('/', 7);
        const auto query = target.find("?at=");
        const auto end = target.rfind('&');
        char* at = g_uri_unescape_string(target.substr(query + 4, end - query - 4).c_str(), nullptr);
        ordered[std::stoi(target.substr(7, slash - 7))] =
            target.substr(slash + 1, query - slash - 1) + " at " + at;
        g_free(at);
      }
      std::vector<std::string> events;
      for (const auto& [place, event] : ordered) events.push_back(event);
      EXPECT_EQ(events, c.events);
    }
  }
  g_object_unref(application);
}

}  // namespace
}  // namespace pelmor::shell::gtk
