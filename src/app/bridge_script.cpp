#include "app/bridge_script.h"

namespace pelmor::app {
namespace {

// Notes on the shape of the script:
// - The guard keeps an object that already exists in this document, whoever made it; the
//   webOrigin assignment that follows the bridge in the init script still runs.
// - The channel is looked up on every call, because the shell's own script may be missing
//   (a page outside the access rules) and a page may have replaced it; either way the call
//   rejects and the fallback runs.
// - No member lets an exception or an unhandled rejection escape into the page, except the
//   two whose promise the page asked for.
constexpr std::string_view script = R"js((function () {
  "use strict";
  if (window.__PELMOR_DESKTOP__) return;

  function invokeCmd(command, args) {
    try {
      var shell = window.__PELMOR_SHELL__;
      if (shell && shell.core && typeof shell.core.invoke === "function") {
        return Promise.resolve(shell.core.invoke(command, args || {}));
      }
    } catch (error) {
      // A channel that throws when touched is treated as missing.
    }
    return Promise.reject(new Error("The desktop channel isn't available on this page."));
  }

  function go(address) {
    window.location.href = address;
  }

  function send(command, args, fallback) {
    invokeCmd(command, args).then(undefined, function () {
      if (!fallback) return;
      try {
        fallback();
      } catch (error) {
        // Nothing more can be done for this action.
      }
    });
  }

  function quietly(action) {
    return function () {
      try {
        action.apply(undefined, arguments);
      } catch (error) {
        // A value that cannot be turned into text ends the action silently.
      }
    };
  }

  function notifyOs(title, body, kind, path, force) {
    var args = {
      title: title ? String(title) : "Pelmor",
      body: body ? String(body) : "",
      kind: kind ? String(kind) : null,
      path: path ? String(path) : null,
      force: force === true
    };
    send("notify_os", args, function () {
      var url = new URL("pelmor://notify");
      url.searchParams.set("title", args.title);
      url.searchParams.set("body", args.body);
      if (kind) url.searchParams.set("kind", args.kind);
      if (path) url.searchParams.set("path", args.path);
      if (args.force) url.searchParams.set("force", "1");
      go(url.href);
    });
  }

  window.__PELMOR_DESKTOP__ = {
    update: { status: "idle" },
    webOrigin: "",
    relaunchToUpdate: quietly(function () {
      send("relaunch_to_update", {}, function () { go("pelmor://update/relaunch"); });
    }),
    notifyReplyReady: quietly(function (title, body, path) {
      notifyOs(title, body, "reply", path);
    }),
    notifyOs: quietly(notifyOs),
    startupReady: quietly(function () {
      send("startup_ready", {}, function () { go("pelmor://splash/ready"); });
    }),
    openAppMenu: quietly(function () {
      try {
        window.dispatchEvent(new Event("pelmor:close-command-palette"));
      } catch (error) {
        // The menu still opens when the page cannot take the event.
      }
      send("open_app_menu", {}, function () { go("pelmor://menu"); });
    }),
    setTrayApps: quietly(function (apps) {
      send("set_tray_apps", { apps: apps || [] });
    }),
    enrollRunner: quietly(function (token) {
      send("runner_enroll", { token: token ? String(token) : "" });
    }),
    computerName: function () {
      return invokeCmd("computer_name", {});
    },
    stopBuild: quietly(function () {
      send("runner_stop", {});
    }),
    pickBuildFolder: function () {
      return invokeCmd("pick_build_folder", {});
    }
  };
})();
)js";

}  // namespace

std::string_view bridge_script() { return script; }

}  // namespace pelmor::app
