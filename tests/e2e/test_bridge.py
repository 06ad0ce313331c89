"""The desktop bridge and the invoke channel in the real program's web views.

The demo page's actions drive the bridge the way the web application does; WebKit's remote
inspector runs the few checks that need script the page does not have (see remote_debug.py). What
the native side did is read from its answers, the page's reports and the recording opener.
"""

import json
import socket
import subprocess
import unittest

import screens
from harness import DesktopTestCase, find_tool, wait_until
from remote_debug import Inspector, ScriptError, free_port

REFUSED = "This page can't use the desktop."
PICKER_TITLE = "Choose a project folder"
XDOTOOL = find_tool("xdotool")

# Calls a bridge member the way page script does and returns the argument objects it handed the
# shell's channel. The channel turns its arguments into JSON text with the page's JSON.stringify
# and posts that text as it is, so what passes through here is exactly what the program reads.
CAPTURE_CHANNEL_ARGS = """((member, args) => {
  const sent = [];
  const stringify = JSON.stringify;
  JSON.stringify = function () {
    const text = stringify.apply(this, arguments);
    sent.push(text);
    return text;
  };
  try {
    window.__PELMOR_DESKTOP__[member](...args);
  } finally {
    JSON.stringify = stringify;
  }
  return sent.map((text) => JSON.parse(text));
})"""

# Runs `source` in a frame inside the page and resolves with what it posts to its parent. The
# frame has no address of its own (an address would go through the app view's navigation rules);
# it is a document of the page's origin with its own window and its own message handlers.
IN_SUB_FRAME = """((source) => new Promise((resolve) => {
  const frame = document.createElement("iframe");
  window.addEventListener("message", (event) => {
    if (event.source === frame.contentWindow) resolve(event.data);
  });
  document.body.append(frame);
  const script = frame.contentDocument.createElement("script");
  script.textContent = source;
  frame.contentDocument.body.append(script);
}))"""

SUB_FRAME_POST = """
const handler = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.pelmor;
const seen = { shell: typeof window.__PELMOR_SHELL__, bridge: typeof window.__PELMOR_DESKTOP__,
               handler: Boolean(handler) };
handler.postMessage({ command: "computer_name", args: "{}" }).then(
  (value) => { seen.answer = value; },
  (error) => { seen.error = error && error.message; }
).then(() => parent.postMessage(seen, "*"));
"""


def nested(depth):
    """A JavaScript expression building arrays nested `depth` deep, inside an object."""
    return f"{{ v: Array.from({{ length: {depth} }}).reduce((inner) => [inner], []) }}"


class ChannelTestCase(DesktopTestCase):
    """Starts the program with its inspector and drives the demo page by numbered actions."""

    def setUp(self):
        super().setUp()
        self.steps = 0
        self.inspector = None

    def start(self):
        self.inspector = Inspector(free_port())
        self.launch(env={"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{self.inspector.port}"})
        return self.wait_for_report(lambda r: r["kind"] == "loaded", "the demo page to load")

    def push(self, action):
        self.steps += 1
        action = {"id": f"step-{self.steps}", **action}
        self.service.push_action(action)
        return action["id"]

    def answer(self, step, timeout=20.0):
        return self.wait_for_report(lambda r: r["kind"] == "action" and r.get("id") == step,
                                    f"the page's answer to {step}", timeout)

    def act(self, action, timeout=20.0):
        return self.answer(self.push(action), timeout)

    def loads(self):
        return [r for r in self.service.reports() if r["kind"] == "loaded"]

    def inspect(self, matches, timeout=20.0):
        view = self.inspector.view(matches, timeout)
        self.addCleanup(view.close)
        return view

    def app_page(self):
        origin = self.env["PELMOR_WEB_URL"]
        return self.inspect(lambda url: url.startswith(origin + "/"))

    def assertAnswered(self, report, value):
        self.assertEqual((report["ok"], report.get("result"), report.get("error")),
                         (True, value, None), report)

    def assertRefused(self, report, sentence):
        self.assertEqual((report["ok"], report.get("error")), (False, sentence), report)

    def assertStillServing(self):
        """The program runs and the current page's calls are still answered."""
        self.assertIsNone(self.program.poll(), self.stderr())
        self.assertAnswered(self.act({"type": "bridge", "member": "computerName"}),
                            socket.gethostname())

    def picker_windows(self):
        # Only a mapped dialog can take the keyboard.
        return self.windows_named(PICKER_TITLE, mapped=True)

    def cancel_picker(self):
        window = wait_until(self.picker_windows, what="the folder dialog to open")[0]
        # Xvfb has no window manager: give the dialog the keyboard before pressing Escape.
        subprocess.run([XDOTOOL, "windowfocus", "--sync", window, "key", "Escape"],
                       env=self.env, check=True)
        wait_until(lambda: not self.picker_windows(), what="the folder dialog to close")


class GateOriginTest(ChannelTestCase):
    """The demo page from http://127.0.0.1:PORT, the gate's kind of origin, which the access
    rules let through to the program's commands."""

    def test_bridge_members_reach_native_code_and_every_new_document_gets_a_bridge(self):
        first = self.start()
        self.assertEqual((first["hasBridge"], first["webOrigin"]), (True, self.service.url))
        cases = [
            ({"member": "computerName"}, socket.gethostname()),
            ({"member": "webOrigin"}, self.service.url),
            ({"member": "update"}, {"status": "idle"}),
            # No menu exists yet; the command still fulfils and the page's palette was told to
            # close first.
            ({"member": "openAppMenu"}, None),
        ]
        for action, value in cases:
            with self.subTest(action=action):
                self.assertAnswered(self.act({"type": "bridge", **action}), value)
        self.wait_for_report(lambda r: r["kind"] == "event" and
                             r["type"] == "pelmor:close-command-palette", "the palette event")

        for action, path in [({"type": "navigate", "url": "/chat/abc"}, "/chat/abc"),
                             ({"type": "reload"}, "/chat/abc")]:
            with self.subTest(action=action):
                before = len(self.loads())
                self.act(action)
                loaded = wait_until(lambda: self.loads()[before:], what="the next document")[0]
                self.assertEqual(
                    (loaded["href"], loaded["hasBridge"], loaded["webOrigin"]),
                    (self.service.url + path, True, self.service.url))
                self.assertStillServing()

    def test_notify_members_hand_the_command_only_values_it_accepts(self):
        self.start()
        page = self.app_page()
        cases = [
            ("notifyOs", [],
             {"title": "Pelmor", "body": "", "kind": None, "path": None, "force": False}),
            ("notifyOs", ["Build done", "All green", "", None, "yes"],
             {"title": "Build done", "body": "All green", "kind": None, "path": None,
              "force": False}),
            ("notifyReplyReady", ["Done", "Read it"],
             {"title": "Done", "body": "Read it", "kind": "reply", "path": None,
              "force": False}),
        ]
        for member, args, expected in cases:
            with self.subTest(member=member, args=args):
                sent = page.evaluate(f"{CAPTURE_CHANNEL_ARGS}({json.dumps(member)}, "
                                     f"{json.dumps(args)})")
                self.assertEqual(sent, [expected])
                # The command takes exactly these arguments (it refuses a text kind of the
                # wrong type, or force "yes", with an argument error).
                self.assertAnswered(self.act({"type": "invoke", "command": "notify_os",
                                              "args": expected}), None)

    def test_command_errors_and_argument_errors_reach_the_page_word_for_word(self):
        self.start()
        a_file = self.workdir / "notes.txt"
        a_file.write_text("not a folder")
        unavailable = "That folder isn't available."
        cases = [
            ("reveal_build_folder", {"path": str(a_file)}, unavailable),
            ("reveal_build_folder", {"path": str(self.workdir / "missing")}, unavailable),
            ("reveal_build_folder", {"path": ""}, unavailable),
            ("reveal_build_folder", {"path": str(self.workdir) + "\u0000/etc"}, unavailable),
            ("reveal_build_folder", {},
             "Invalid arguments for reveal_build_folder: missing `path`."),
            ("reveal_build_folder", {"path": 7},
             "Invalid arguments for reveal_build_folder: `path` must be text."),
            ("notify_os", {"title": "Done"}, "Invalid arguments for notify_os: missing `body`."),
            ("notify_os", {"title": "Done", "body": "", "kind": "", "force": "yes"},
             "Invalid arguments for notify_os: `force` must be true, false or null."),
            ("set_tray_apps", {"apps": [{"id": "a"}]},
             "Invalid arguments for set_tray_apps: `apps` must be a list of apps, each with a "
             "text `id` and `name`."),
            ("no_such_command", {}, "There is no such command."),
        ]
        for command, args, sentence in cases:
            with self.subTest(command=command, args=args):
                self.assertRefused(self.act({"type": "invoke", "command": command,
                                             "args": args}), sentence)
        self.assertAnswered(self.act({"type": "invoke", "command": "runner_status"}), False)
        self.assertEqual(self.opener.opened(), [])

        # Characters that mean something in a URI survive the trip to the desktop's opener.
        folder = self.workdir / "Project #1 100%?"
        folder.mkdir()
        self.assertAnswered(self.act({"type": "invoke", "command": "reveal_build_folder",
                                      "args": {"path": str(folder)}}), None)
        # The opener gets the file URI as the desktop hands it on: the folder's own path.
        self.assertEqual(self.opener.opened(), [str(folder)])

    @unittest.skipUnless(XDOTOOL, "needs xdotool to answer the folder dialog")
    def test_folder_picker_resolves_null_when_cancelled_and_the_path_when_chosen(self):
        self.start()
        step = self.push({"type": "bridge", "member": "pickBuildFolder"})
        wait_until(self.picker_windows, what="the folder dialog to open")
        # The dialog waits for the user without holding up the page's other calls.
        self.assertStillServing()
        self.cancel_picker()
        self.assertAnswered(self.answer(step), None)

        folder = self.workdir / "Project #2 100%"
        folder.mkdir()
        step = self.push({"type": "bridge", "member": "pickBuildFolder"})
        window = wait_until(self.picker_windows, what="the folder dialog to open again")[0]
        # The user leaves the recent files for the home folder (in the recent files nothing can
        # be chosen), types the folder's path into the location field and accepts it. Delete
        # drops what the field's completion added ("/" would open the folder, not choose it).
        subprocess.run([XDOTOOL, "windowfocus", "--sync", window, "key", "alt+Home", "ctrl+l",
                        "type", "--delay", "20", str(folder)], env=self.env, check=True)
        subprocess.run([XDOTOOL, "windowfocus", "--sync", window, "key", "Delete", "Return"],
                       env=self.env, check=True)
        self.assertAnswered(self.answer(step), str(folder))
        wait_until(lambda: not self.picker_windows(), what="the folder dialog to close")

    def test_messages_without_the_key_are_refused_in_the_top_frame_and_in_sub_frames(self):
        self.start()
        page = self.app_page()
        for message in ['{ command: "computer_name", args: "{}" }',
                        '{ key: "", command: "computer_name", args: "{}" }',
                        '{ key: "x".repeat(64), command: "computer_name", args: "{}" }',
                        '"computer_name"', "{}"]:
            with self.subTest(message=message):
                with self.assertRaises(ScriptError) as refused:
                    page.evaluate(f"window.webkit.messageHandlers.pelmor.postMessage({message})")
                self.assertEqual(str(refused.exception), REFUSED)

        seen = page.evaluate(f"{IN_SUB_FRAME}({json.dumps(SUB_FRAME_POST)})")
        self.assertEqual(seen, {"shell": "undefined", "bridge": "undefined", "handler": True,
                                "error": REFUSED})
        self.assertStillServing()

    def test_bad_input_gets_an_answer_and_the_channel_keeps_answering(self):
        self.start()
        page = self.app_page()
        invoke = "window.__PELMOR_SHELL__.core.invoke"
        too_large = "Invalid arguments for computer_name: the text is too large."
        cases = [
            (f"{invoke}('computer_name', {{ a: 'x'.repeat(3 << 20) }})", too_large),
            (f"{invoke}('computer_name', 'x'.repeat(3 << 20))", too_large),
            (f"{invoke}('computer_name', {nested(64)})",
             "Invalid arguments for computer_name: the text is nested too deeply."),
            (f"{invoke}('computer_name', {{ text: '\\ud800' }})",
             "Invalid arguments for computer_name: the text is not valid JSON."),
            (f"{invoke}('computer_name', [1, 2])",
             "Invalid arguments for computer_name: expected an object."),
            (f"{invoke}('computer_name', null)",
             "Invalid arguments for computer_name: expected an object."),
            (f"{invoke}('')", "There is no such command."),
            (f"{invoke}('computer_name\\u0000x')", "There is no such command."),
            (f"{invoke}('\\ud800')", "There is no such command."),
            (f"{invoke}('__proto__')", "There is no such command."),
            (f"{invoke}('x'.repeat(1 << 20))", "There is no such command."),
        ]
        for expression, sentence in cases:
            with self.subTest(expression=expression[:80]):
                with self.assertRaises(ScriptError) as refused:
                    page.evaluate(expression)
                self.assertEqual(str(refused.exception), sentence)
        # Too deep for the page's own JSON.stringify: the channel refuses before sending.
        with self.assertRaises(ScriptError) as refused:
            page.evaluate(f"{invoke}('computer_name', {nested(1_000_000)})")
        self.assertTrue(str(refused.exception).startswith("The arguments could not be sent: "),
                        str(refused.exception))

        answers = page.evaluate(f"Promise.all(Array.from({{ length: 1000 }}, (_, i) => "
                                f"{invoke}(i % 2 ? 'runner_status' : 'computer_name')))")
        self.assertEqual(answers, [socket.gethostname(), False] * 500)

        # Calls still under way when the document goes away, one of them waiting on a dialog.
        before = len(self.loads())
        page.run(f"""(() => {{
          for (let i = 0; i < 300; i++) {{
            {invoke}('runner_status');
            {invoke}('computer_name', {{ pad: 'x'.repeat(4096) }});
          }}
          {"window.__PELMOR_DESKTOP__.pickBuildFolder();" if XDOTOOL else ""}
          location.reload();
          for (let i = 0; i < 300; i++) {invoke}('runner_status');
        }})()""")
        wait_until(lambda: self.loads()[before:], what="the reloaded document")
        if XDOTOOL:
            self.cancel_picker()
        self.assertStillServing()


class RefusedOriginTest(ChannelTestCase):
    """The same demo page from http://localhost:PORT: the same service, reached by a name the
    access rules do not let through (only port 3000 is), so every command is refused."""

    def setUp(self):
        super().setUp()
        self.env["PELMOR_WEB_URL"] = f"http://localhost:{self.service.port}"

    def test_fallbacks_carry_the_page_when_the_channel_refuses(self):
        loaded = self.start()
        web_url = self.env["PELMOR_WEB_URL"]
        self.assertEqual((loaded["href"], loaded["hasBridge"], loaded["webOrigin"]),
                         (web_url + "/dashboard", True, web_url))
        # startupReady fell back to "pelmor://splash/ready": the splash goes within moments of
        # the page's load, long before its own 14-second fallback would take it away.
        wait_until(lambda: not any(url.endswith("/splash.html") for url, _ in
                                   self.inspector.targets())
                   and screens.shows_demo_app(self.screenshot("refused-origin")),
                   timeout=self.until_splash_fallback(), interval=0.3,
                   what="the splash to give way to the page")

        cases = [
            ({"type": "bridge", "member": "computerName"}, REFUSED),
            ({"type": "bridge", "member": "pickBuildFolder"}, REFUSED),
            ({"type": "invoke", "command": "runner_status"}, REFUSED),
            ({"type": "invoke", "command": "no_such_command"}, REFUSED),
        ]
        for action, sentence in cases:
            with self.subTest(action=action):
                self.assertRefused(self.act(action), sentence)

        # The members without a promise swallow the refusal and navigate to their internal
        # address, which the app view refuses to load: the page stays.
        for member, args in [("openAppMenu", []), ("notifyOs", ["Hi", "There"]),
                             ("relaunchToUpdate", []), ("startupReady", [])]:
            with self.subTest(member=member):
                self.assertAnswered(self.act({"type": "bridge", "member": member,
                                              "args": args}), None)
        self.wait_for_report(lambda r: r["kind"] == "event" and
                             r["type"] == "pelmor:close-command-palette", "the palette event")
        self.assertAnswered(self.act({"type": "bridge", "member": "webOrigin"}), web_url)
        self.assertEqual(len(self.loads()), 1)
        if XDOTOOL:
            self.assertEqual(self.picker_windows(), [], "a refused page opened the dialog")


class OtherViewsTest(ChannelTestCase):
    def test_the_offline_view_may_use_only_the_title_bar_actions(self):
        # The page loads, but the service's API cannot be reached: the offline view comes up.
        self.env["PELMOR_API_URL"] = "http://127.0.0.1:9/_api"
        self.start()
        offline = self.inspect(lambda url: url == "pelmor-app://app/offline.html", timeout=30)
        cases = [
            ("__PELMOR_SHELL__.core.invoke('computer_name')", REFUSED),
            ("__PELMOR_SHELL__.core.invoke('startup_ready')", REFUSED),
            ("__PELMOR_SHELL__.core.invoke('no_such_command')", REFUSED),
        ]
        for expression, sentence in cases:
            with self.subTest(expression=expression):
                with self.assertRaises(ScriptError) as refused:
                    offline.evaluate(expression)
                self.assertEqual(str(refused.exception), sentence)
        self.assertIs(offline.evaluate("__PELMOR_SHELL__.window.isMaximized()"), False)
        self.assertEqual(offline.evaluate("typeof window.__PELMOR_DESKTOP__"), "undefined")
        # The hidden app view is the same program's page of an allowed origin and still in.
        self.assertStillServing()


if __name__ == "__main__":
    unittest.main()
