/*
 * Checks that dispatch_page_event sends a window event script only to the "app" view, even when an
 * "offline" view exists. An event without detail becomes a plain Event, and one with detail
 * becomes a CustomEvent carrying that detail as JSON.
 */
#include "app/page_events.h"

#include <gtest/gtest.h>

#include "support/fake_shell.h"

namespace pelmor::app {
namespace {

TEST(PageEvents, AreDispatchedOnTheAppViewOnly) {
  test::FakeShell shell;
  for (const char* label : {"app", "offline"}) {
    shell::ViewSpec view;
    view.label = label;
    ASSERT_TRUE(shell.add_view(view));
  }
  dispatch_page_event(shell, PageEvent::toggle_sidebar_collapsed);
  dispatch_page_event(shell, PageEvent::desktop_update, {{"status", "idle"}});
  // Each entry pairs a view label with the script run in that view.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"app", "window.dispatchEvent(new Event('pelmor:toggle-sidebar-collapsed'))"},
      {"app",
       "window.dispatchEvent(new CustomEvent('pelmor:desktop-update',"
       "{detail:{\"status\":\"idle\"}}))"},
  };
  EXPECT_EQ(shell.scripts, expected);
}

}  // namespace
}  // namespace pelmor::app
