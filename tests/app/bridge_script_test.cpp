// Runs the app view's init script in a small page made with node's vm module: a window with a
// location and events, and a stand-in for the shell's invoke channel that fulfils, refuses,
// throws or is missing. The real web view is exercised by the end-to-end tests.
#include "app/bridge_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/page_events.h"
#include "app/startup_config.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

constexpr std::string_view page_harness = R"js(
"use strict";
const fs = require("fs");
const vm = require("vm");
const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const failures = [];
function check(what, actual, expected) {
  const got = JSON.stringify(actual), want = JSON.stringify(expected);
  if (got !== want) failures.push(what + ": got " + got + ", want " + want);
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const PageCustomEvent = globalThis.CustomEvent || class extends Event {
  constructor(type, options) { super(type); this.detail = options ? options.detail : null; }
};

// One document. `channel` answers invocations; null leaves the shell's object out.
function page(channel, existing) {
  const log = [];
  const win = {
    URL, Event, CustomEvent: PageCustomEvent,
    dispatchEvent(event) { log.push({ event: event.type, detail: event.detail }); return true; },
    location: { set href(address) { log.push({ visit: address }); } },
  };
  win.window = win;
  if (existing) win.__PELMOR_DESKTOP__ = existing;
  if (channel !== null) {
    win.__PELMOR_SHELL__ = { core: { invoke(command, args) {
      log.push({ command, args });
      return channel(command, args);
    } } };
  }
  const context = vm.createContext(win);
  vm.runInContext(input.init, context);
  return { win, desktop: win.__PELMOR_DESKTOP__, log,
           run: (code) => vm.runInContext(code, context) };
}

const fulfil = () => Promise.resolve(null);
const refuse = () => Promise.reject(new Error("This page can't use the desktop."));

async function main() {
  {
    const p = page(fulfil);
    const d = p.desktop;
    check("update", d.update, { status: "idle" });
    check("webOrigin", d.webOrigin, input.webOrigin);
    d.notifyOs();
    d.notifyOs("T", "B", "", "/chat/1", "yes");
    d.notifyReplyReady("Done", "Read it");
    d.enrollRunner();
    d.setTrayApps(null);
    d.stopBuild();
    d.openAppMenu();
    await settle();
    check("commands", p.log, [
      { command: "notify_os",
        args: { title: "Pelmor", body: "", kind: null, path: null, force: false } },
      { command: "notify_os",
        args: { title: "T", body: "B", kind: null, path: "/chat/1", force: false } },
      { command: "notify_os",
        args: { title: "Done", body: "Read it", kind: "reply", path: null, force: false } },
      { command: "runner_enroll", args: { token: "" } },
      { command: "set_tray_apps", args: { apps: [] } },
      { command: "runner_stop", args: {} },
      { event: input.closePalette },
      { command: "open_app_menu", args: {} },
    ]);
    d.mark = 1;
    p.run(input.init);
    check("same document keeps its object", p.win.__PELMOR_DESKTOP__.mark, 1);
  }
  {
    const p = page(refuse);
    const d = p.desktop;
    d.startupReady();
    d.relaunchToUpdate();
    d.notifyOs("Hi there", "a&b", "", null, true);
    d.notifyReplyReady("x", "", "/chat/2");
    d.notifyOs("Signed in", "", "oauth");
    d.setTrayApps([{ id: "a", name: "A" }]);
    d.enrollRunner("t");
    d.stopBuild();
    await settle();
    check("fallbacks", p.log.filter((entry) => entry.visit).map((entry) => entry.visit), [
      "pelmor://splash/ready",
      "pelmor://update/relaunch",
      "pelmor://notify?title=Hi+there&body=a%26b&force=1",
      "pelmor://notify?title=x&body=&kind=reply&path=%2Fchat%2F2",
      "pelmor://notify?title=Signed+in&body=&kind=oauth",
    ]);
    let refusal = null;
    await d.computerName().then(() => {}, (error) => { refusal = error.message; });
    check("computerName passes the refusal on", refusal, "This page can't use the desktop.");
  }
  {
    const p = page(refuse);
    p.desktop.openAppMenu();
    await settle();
    check("menu event comes first even when the menu cannot open",
          p.log.map((entry) => entry.event || entry.command || entry.visit),
          [input.closePalette, "open_app_menu", "pelmor://menu"]);
  }
  for (const [what, channel] of [["missing", null], ["throwing", () => { throw new Error(); }]]) {
    const p = page(channel);
    p.desktop.startupReady();
    await settle();
    check(what + " channel: ready signal", p.log.filter((e) => e.visit),
          [{ visit: "pelmor://splash/ready" }]);
    let rejected = 0;
    await p.desktop.computerName().catch(() => { rejected += 1; });
    await p.desktop.pickBuildFolder().catch(() => { rejected += 1; });
    check(what + " channel: returned promises reject", rejected, 2);
  }
  {
    const p = page((command) => Promise.resolve(command === "computer_name" ? "studio" : "/p"));
    check("computerName", await p.desktop.computerName(), "studio");
    check("pickBuildFolder", await p.desktop.pickBuildFolder(), "/p");
  }
  {
    const p = page(fulfil);
    p.desktop.notifyOs({ toString() { throw new Error("not text"); } });
    check("a title that cannot be text ends the call quietly", p.log, []);
  }
  {
    const own = { mine: true };
    const p = page(fulfil, own);
    check("an object the page made is kept", p.desktop === own && p.desktop.mine, true);
    check("and learns the web origin", p.desktop.webOrigin, input.webOrigin);
  }
  {
    const p = page(fulfil);
    p.run(input.updateEvent);
    check("update event", p.log, [{ event: "pelmor:desktop-update", detail: input.updateDetail }]);
  }
}

main().then(settle).then(() => {
  if (failures.length) {
    console.log(failures.join("\n"));
    process.exit(1);
  }
}, (error) => {
  console.log("harness failed: " + (error && error.stack));
  process.exit(1);
});
)js";

bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Runs a command and returns its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "could not start: " + command};
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  return {::pclose(pipe), output};
}

TEST(BridgeScript, BehavesAsThePageExpects) {
  if (!have_node()) PELMOR_SKIP("node is not installed");
  const std::string web_origin = "https://web.example";
  // Quotes, a line separator and a script end tag must arrive as they were.
  const nlohmann::json detail = {{"status", "ready"},
                                 {"version", "0.0.16 \"beta\" </script> \u2028 end"}};
  const nlohmann::json input = {
      {"init", compose_init_script(bridge_script(), "", web_origin)},
      {"webOrigin", web_origin},
      {"closePalette", page_event_name(PageEvent::close_command_palette)},
      {"updateEvent", page_event_script(PageEvent::desktop_update, detail)},
      {"updateDetail", detail},
  };
  test::TempDir dir;
  ASSERT_TRUE(util::write_file_whole(dir / "page.js", page_harness));
  ASSERT_TRUE(util::write_file_whole(dir / "input.json", input.dump()));
  const auto [status, output] =
      run("node '" + (dir / "page.js").string() + "' '" + (dir / "input.json").string() + "'");
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace pelmor::app
