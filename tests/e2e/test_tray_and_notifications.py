"""The tray, the application menu, notifications and launch at login on a desktop made of real
parts: a real notification server (dunst) and a StatusNotifierItem host on the test's own
session bus, the real program under Xvfb against the local service."""

import json
import os
import shlex
import subprocess
import unittest
from pathlib import Path

from harness import (SYSTEM_PYTHON, DesktopTestCase, Image, NotificationServer, find_tool,
                     stop_process, wait_until)

TRAY_HOST = Path(__file__).resolve().parent / "tray_host.py"
DUNST = find_tool("dunst")
XDOTOOL = find_tool("xdotool")

TRAY_MENU = ["Open Pelmor", "New Chat", "-", "Stop build", "Open at Login", "-", "Quit Pelmor"]


def app_menu_on_screen(image):
    return image.count((10, 50, 60, 100), lambda rgb: min(rgb) > 200, step=5) > 50


class TrayAndNotificationsTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.calls = 0

    def page_call(self, member, *args):
        """Calls a member of the page's desktop bridge and returns the page's report of it."""
        self.calls += 1
        step = f"call-{self.calls}"
        self.service.push_action({"id": step, "type": "bridge", "member": member,
                                  "args": list(args)})
        report = self.wait_for_report(lambda r: r["kind"] == "action" and r.get("id") == step,
                                      f"the page's answer to {member}", timeout=30)
        self.assertTrue(report["ok"], report)
        return report

    def loaded(self):
        self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load", timeout=30)

    # A real notification server --------------------------------------------------------------

    def start_dunst(self):
        with open(self.workdir / "dunst.log", "w") as log:
            process = subprocess.Popen([DUNST], env=self.env, stdout=log, stderr=log)
        self.addCleanup(stop_process, process)
        wait_until(lambda: self.dunstctl("count", "displayed", check=False) is not None,
                   what="dunst to own the notification service")

    def dunstctl(self, *args, check=True):
        done = subprocess.run(["dunstctl", *args], env=self.env, capture_output=True, text=True)
        if done.returncode != 0:
            if check:
                self.fail(f"dunstctl {' '.join(args)}: {done.stderr}")
            return None
        return done.stdout

    def history(self):
        entries = json.loads(self.dunstctl("history"))["data"][0]
        return [(e["summary"]["data"], e["body"]["data"]) for e in entries]

    @unittest.skipUnless(DUNST, "needs dunst")
    def test_a_reply_notification_reaches_dunst_and_its_click_opens_the_page(self):
        self.start_dunst()
        self.launch()
        self.loaded()
        # Closed to the tray: the user is away, so the reply is shown. The hint about the tray
        # is put away first, so the reply is the only notification on screen.
        self.service.push_action({"id": "close", "type": "window", "method": "close"})
        wait_until(lambda: self.dunstctl("count", "displayed").strip() == "1",
                   what="the tray hint on screen")
        self.dunstctl("close-all")
        wait_until(lambda: len(self.history()) == 1, what="the tray hint put away")
        self.page_call("notifyOs", "Answer ready", "Your build finished.", "reply", "/chat/42")
        wait_until(lambda: self.dunstctl("count", "displayed").strip() == "1",
                   what="the reply on screen")

        # Clicking it (dunst's action on the notification) opens the window on that chat.
        self.dunstctl("action", "0")
        self.wait_for_report(lambda r: r["kind"] == "loaded" and
                             r["href"] == self.service.url + "/chat/42",
                             "the window to open on the chat")
        self.assertTrue(self.windows_named("Pelmor", mapped=True), "the window came back")

        self.dunstctl("close-all")
        wait_until(lambda: len(self.history()) == 2, what="both notifications in dunst's history")
        self.assertEqual(self.history()[0], ("Answer ready", "Your build finished."))

    def test_after_the_server_restarts_a_click_on_another_programs_notification_is_not_ours(self):
        server = NotificationServer(self.env, self.workdir)
        self.launch()
        self.loaded()
        # Forced, so shown while the window has the focus: the page stays where it is until the
        # notification is clicked, and the window gets no focus event that would open the path.
        self.page_call("notifyOs", "Answer ready", "Done.", "reply", "/chat/42", True)
        wait_until(server.notifications, what="the reply at the server")

        # The server dies without closing what it showed (a crash, a desktop shell restarting),
        # and a new one numbers its notifications afresh: its first, another program's, has the
        # id of ours. The user clicks it.
        server.stop()
        server = NotificationServer(self.env, self.workdir)
        self.addCleanup(server.stop)
        server.click(1)
        # Ours, shown by the new server, is clicked in turn and opens its chat.
        self.page_call("notifyOs", "Next answer", "Done.", "reply", "/chat/7", True)
        wait_until(lambda: len(server.notifications()) == 2, what="the next reply at the server")
        server.click(1)
        self.wait_for_report(lambda r: r["kind"] == "loaded" and r["href"].endswith("/chat/7"),
                             "the window to open on the clicked chat")
        self.assertFalse([r for r in self.service.reports()
                          if r["kind"] == "loaded" and r["href"].endswith("/chat/42")],
                         "the other program's notification opened our chat")

    # The tray ---------------------------------------------------------------------------------

    def start_tray_host(self):
        records = self.workdir / "tray.jsonl"
        with open(self.workdir / "tray_host.log", "w") as log:
            process = subprocess.Popen([SYSTEM_PYTHON, str(TRAY_HOST), "watch", str(records)],
                                       env=self.env, stdout=log, stderr=log)
        self.addCleanup(stop_process, process)
        wait_until(lambda: Path(str(records) + ".ready").exists(), what="the tray host")
        return records

    def tray_item(self, records):
        line = wait_until(lambda: records.exists() and records.read_text().splitlines(),
                          what="the tray item to register")[0]
        return json.loads(line)

    def read_tray(self, item):
        out = subprocess.run([SYSTEM_PYTHON, str(TRAY_HOST), "read", item["service"],
                              item["path"]], env=self.env, capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def menu_labels(self, tray):
        return ["-" if i["type"] == "separator" else i["label"] for i in tray["items"]]

    def tray_click(self, item, tray, label):
        target = next(i for i in tray["items"] if i["label"] == label)
        subprocess.run([SYSTEM_PYTHON, str(TRAY_HOST), "click", item["service"],
                        tray["menu_path"], str(target["id"])], env=self.env, check=True)

    def login_tick(self, item):
        tray = self.read_tray(item)
        return next(i for i in tray["items"] if i["label"] == "Open at Login")["toggle_state"]

    def choose_open_at_login_from_the_app_menu(self):
        """Pops the application menu up as the page's button does and chooses File, then its
        fifth line, "Open at Login" (the keyboard passes separators over)."""
        self.page_call("openAppMenu")
        # The menu's light face under the page's button, where the page itself is dark.
        self.wait_for_screen(app_menu_on_screen, "the application menu")
        for key in ["Down", "Right", "Down", "Down", "Return"]:
            subprocess.run([XDOTOOL, "key", "--delay", "150", key], env=self.env, check=True)
        self.wait_for_screen(lambda image: not app_menu_on_screen(image), "the menu to close")

    def test_the_tray_writes_no_picture_into_a_folder_another_account_holds(self):
        # A runtime folder shared with others, where another account made the program's picture
        # folder first and put a link in it where the first picture goes.
        runtime = self.workdir / "run"
        folder = runtime / "com.pelmor.app" / "tray"
        folder.mkdir(parents=True)
        victim = self.workdir / "victim.txt"
        victim.write_text("mine")
        (folder / "pelmor-tray-1.png.part").symlink_to(victim)
        for made in (folder.parent, folder):
            os.chown(made, 65534, 65534)
            made.chmod(0o777)
        records = self.start_tray_host()
        self.launch(env={"XDG_RUNTIME_DIR": str(runtime)})
        item = self.tray_item(records)
        self.assertEqual(self.menu_labels(self.read_tray(item)), TRAY_MENU)
        self.assertEqual(victim.read_text(), "mine")
        self.assertEqual(os.listdir(folder), ["pelmor-tray-1.png.part"])

    @unittest.skipUnless(XDOTOOL, "needs xdotool to choose from the application menu")
    def test_the_tray_item_registers_with_its_menu_and_open_at_login_follows_both_menus(self):
        records = self.start_tray_host()
        badges = self.workdir / "badges.txt"
        with open(badges, "w") as out:
            monitor = subprocess.Popen(
                ["dbus-monitor", "--session",
                 "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
                env=self.env, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(stop_process, monitor)
        program = self.launch()
        item = self.tray_item(records)
        tray = self.read_tray(item)
        self.assertEqual((tray["id"], tray["title"], tray["status"]),
                         ("main", "Pelmor", "Active"))
        self.assertTrue((Path(tray["icon_theme_path"]) / (tray["icon"] + ".png")).is_file(), tray)
        self.assertEqual(self.menu_labels(tray), TRAY_MENU)
        self.loaded()

        # The page's apps: the valid ones, in a new menu.
        self.page_call("setTrayApps", [{"id": "notes", "name": "Notes"},
                                       {"id": "not valid", "name": "Skipped"}])
        wait_until(lambda: "Notes" in self.menu_labels(self.read_tray(item)),
                   what="the app in the tray menu")
        self.assertEqual(self.menu_labels(self.read_tray(item)),
                         TRAY_MENU[:3] + ["Notes", "-"] + TRAY_MENU[3:])

        # "Open at Login" from the tray writes the autostart entry for this program.
        entry = Path(self.env["XDG_CONFIG_HOME"]) / "autostart" / "com.pelmor.app.desktop"
        self.assertEqual(self.login_tick(item), 0)
        self.tray_click(item, self.read_tray(item), "Open at Login")
        wait_until(entry.exists, what="the autostart entry")
        exec_line = next(line for line in entry.read_text().splitlines()
                         if line.startswith("Exec="))
        self.assertEqual(shlex.split(exec_line[len("Exec="):]),
                         [str(self.program_path("remote").resolve())])
        wait_until(lambda: self.login_tick(item) == 1, what="the tray's tick")

        # From the application menu, which the page pops up under its button.
        self.choose_open_at_login_from_the_app_menu()
        wait_until(lambda: not entry.exists(), what="the autostart entry to go")
        wait_until(lambda: self.login_tick(item) == 0, what="the tray's tick to follow")

        # And back on from there.
        self.choose_open_at_login_from_the_app_menu()
        wait_until(entry.exists, what="the autostart entry again")
        wait_until(lambda: self.login_tick(item) == 1, what="the tray's tick again")

        # Closed to the tray, a reply puts the red dot on the icon and says so in its title.
        self.service.push_action({"id": "close", "type": "window", "method": "close"})
        wait_until(lambda: not self.windows_named("Pelmor", mapped=True),
                   what="the window to close to the tray")
        plain = self.read_tray(item)
        self.page_call("notifyOs", "Answer ready", "Done.", "reply", None)

        def icon_changed():
            tray = self.read_tray(item)
            return tray if tray["icon"] != plain["icon"] else None
        waiting = wait_until(icon_changed, what="the icon with the dot")
        self.assertEqual(waiting["title"], "Pelmor \u2014 reply waiting")
        dotted = Image.load(Path(waiting["icon_theme_path"]) / (waiting["icon"] + ".png"))
        self.assertEqual((dotted.width, dotted.height), (32, 32))
        self.assertEqual(dotted.pixel(24, 8), (232, 17, 35))
        self.assertEqual(dotted.pixel(16, 8), (255, 255, 255))
        # Docks learn the count for the program's desktop entry.
        wait_until(lambda: "int64 1" in badges.read_text(), what="the launcher badge")
        self.assertIn("application://com.pelmor.app.desktop", badges.read_text())

        # A middle click on the icon brings the window back, and the dot goes.
        subprocess.run([SYSTEM_PYTHON, str(TRAY_HOST), "middle-click", item["service"],
                        item["path"]], env=self.env, check=True)
        wait_until(lambda: self.windows_named("Pelmor", mapped=True), what="the window back")
        wait_until(lambda: self.read_tray(item)["title"] == "Pelmor", what="the plain title")
        wait_until(lambda: "int64 0" in badges.read_text(), what="the badge cleared")

        # "Quit Pelmor" ends the program.
        self.tray_click(item, self.read_tray(item), "Quit Pelmor")
        self.assertEqual(program.wait(timeout=30), 0, self.stderr())


if __name__ == "__main__":
    unittest.main()
