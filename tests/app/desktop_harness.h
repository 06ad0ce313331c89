// The program as the menus and the tray meet it: window `main` with the app view on a page,
// the web URL "https://web.example", and a configuration folder of its own, so that launch at
// login writes there.
#pragma once

#include <string>

#include "app_harness.h"
#include "support/env.h"

namespace pelmor::test {

struct DesktopHarness : AppHarness {
  explicit DesktopHarness(const std::string& page) {
    shell.window_exists = true;
    shell::ViewSpec view;
    view.label = "app";
    view.url = page;
    static_cast<void>(shell.add_view(view));
    shell.calls.clear();
  }
  std::filesystem::path autostart() const { return config / "autostart/com.pelmor.app.desktop"; }

  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  ScopedEnv web{"PELMOR_WEB_URL", "https://web.example"};
};

}  // namespace pelmor::test
