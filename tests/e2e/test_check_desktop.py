"""`pelmor --check-desktop`: the real program as a child process, without a display, on a private
session bus that offers exactly what each case puts there."""

import contextlib
import shutil
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import (PROGRAM, SYSTEM_PYTHON, DesktopTestCase, NotificationServer, SessionBus,
                     sealed_env, stop_process, wait_until)

TRAY_HOST = Path(__file__).with_name("tray_host.py")
PORTAL = Path(__file__).with_name("file_chooser_portal.py")

SAID = {
    ("tray", True): "Tray: a tray host is running",
    ("tray", False): "Tray: no tray host is running",
    ("notifications", True): "Notifications: a notification server is running or can be started",
    ("notifications", False): "Notifications: no notification server",
    ("portal", True): "File chooser: the desktop's file-chooser portal is available",
    ("portal", False): "File chooser: no file-chooser portal",
    ("scheme", "this"): "Sign-in links: pelmor links open this Pelmor",
    ("scheme", "other"): "Sign-in links: pelmor links open another copy of Pelmor (/bin/true)",
    ("scheme", None): "Sign-in links: pelmor links are not set to open Pelmor",
}


def run_check(env, program=PROGRAM):
    done = subprocess.run([str(program), "--check-desktop"], env=env, capture_output=True,
                          text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def write_scheme_entry(env, executable):
    """The desktop entry and default a start of the program would write, naming `executable`."""
    apps = Path(env["XDG_DATA_HOME"]) / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "com.pelmor.app.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Pelmor\n"
        f"Exec={executable} %u\nMimeType=x-scheme-handler/pelmor;\nNoDisplay=true\n")
    config = Path(env["XDG_CONFIG_HOME"])
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/pelmor=com.pelmor.app.desktop\n")


class CheckDesktopTest(unittest.TestCase):
    def world(self, stack, tray=False, notifications=False, portal=None, scheme=None):
        """A home and a private bus holding what the case names; `portal` is None, "running" or
        "activatable" (the bus starts it when asked)."""
        workdir = Path(tempfile.mkdtemp(prefix="pelmor-check-"))
        stack.callback(shutil.rmtree, workdir, ignore_errors=True)
        env = sealed_env(workdir)
        services = workdir / "services"
        services.mkdir()
        if portal == "activatable":
            (services / "org.freedesktop.portal.Desktop.service").write_text(
                "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\n"
                f"Exec={SYSTEM_PYTHON} {PORTAL}\n")
        bus = SessionBus(env, service_dir=services)
        stack.callback(bus.stop)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        if tray:
            records = workdir / "tray.jsonl"
            host = subprocess.Popen([SYSTEM_PYTHON, str(TRAY_HOST), "watch", str(records)],
                                    env=env)
            stack.callback(stop_process, host)
            wait_until(lambda: records.with_name(records.name + ".ready").exists(),
                       what="the tray host")
        if notifications:
            stack.callback(NotificationServer(env, workdir).stop)
        if portal == "running":
            ready = workdir / "portal.ready"
            process = subprocess.Popen([SYSTEM_PYTHON, str(PORTAL), str(ready)], env=env)
            stack.callback(stop_process, process)
            wait_until(ready.exists, what="the portal")
        if scheme == "this":
            write_scheme_entry(env, PROGRAM)
        elif scheme == "other":
            write_scheme_entry(env, "/bin/true")
        return env

    def test_each_finding_and_the_exit_status_follow_what_the_bus_offers(self):
        everything = dict(tray=True, notifications=True, portal="running", scheme="this")
        cases = [
            ("nothing at all", {}, 1),
            ("everything", everything, 0),
            ("no tray host", {**everything, "tray": False}, 1),
            ("no notification server", {**everything, "notifications": False}, 1),
            ("no portal", {**everything, "portal": None}, 1),
            ("a portal the bus can start", {**everything, "portal": "activatable"}, 0),
            ("links open another copy", {**everything, "scheme": "other"}, 1),
        ]
        for what, parts, status in cases:
            with self.subTest(what), contextlib.ExitStack() as stack:
                env = self.world(stack, **parts)
                code, out, err = run_check(env)
                self.assertEqual(code, status, out + err)
                expected = {"tray": bool(parts.get("tray")),
                            "notifications": bool(parts.get("notifications")),
                            "portal": parts.get("portal") is not None,
                            "scheme": parts.get("scheme")}
                for key, value in expected.items():
                    self.assertIn(SAID[(key, value)], out)
                for (key, value), sentence in SAID.items():
                    if value != expected[key]:
                        self.assertNotIn(sentence, out)
                self.assertEqual(
                    "Everything Pelmor uses on this desktop is there." in out, status == 0, out)
                # Only asked, nothing written: no data folder, no entry of its own.
                self.assertFalse((Path(env["XDG_DATA_HOME"]) / "com.pelmor.app").exists())
                if parts.get("scheme") is None:
                    self.assertFalse((Path(env["XDG_DATA_HOME"]) / "applications").exists())

    def test_a_bus_that_cannot_be_reached_is_said_and_has_its_own_status(self):
        cases = [
            ("nothing at the address", False, "Pelmor cannot reach the session bus ("),
            # A stopped bus still takes connections, then says nothing at all.
            ("a bus that never answers", True,
             "Pelmor cannot reach the session bus (it did not answer within 10 s)"),
        ]
        for what, listening, said in cases:
            with self.subTest(what), contextlib.ExitStack() as stack:
                env = self.world(stack)
                path = Path(env["HOME"]) / "silent-bus"
                if listening:
                    silent = stack.enter_context(socket.socket(socket.AF_UNIX))
                    silent.bind(str(path))
                    silent.listen(8)
                env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={path}"
                code, out, err = run_check(env)
                self.assertEqual(code, 2, out + err)
                self.assertIn(said, out)
                self.assertIn(SAID[("scheme", None)], out)
                self.assertNotIn("Tray:", out)


class CheckDesktopAfterAStartTest(DesktopTestCase):
    def test_the_scheme_default_is_there_once_the_program_has_started(self):
        program = self.program_path("remote")
        without_display = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        self.assertIn(SAID[("scheme", None)], run_check(without_display, program)[1])
        self.launch()
        mimeapps = Path(self.env["XDG_CONFIG_HOME"]) / "mimeapps.list"
        wait_until(lambda: "x-scheme-handler/pelmor=com.pelmor.app.desktop"
                   in mimeapps.read_text(), what="the scheme registration")
        # Asked while the program runs: the check answers itself and hands nothing over.
        code, out, err = run_check(without_display, program)
        self.assertIn(SAID[("scheme", "this")], out)
        self.assertIn(code, (0, 1), out + err)
        self.assertIsNone(self.program.poll())


if __name__ == "__main__":
    unittest.main()
