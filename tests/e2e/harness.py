"""Runs the real program under Xvfb against the local service and reads what happened.

Every test gets a sealed world: its own X server, session bus, home and XDG folders, local
service and default opener (a script that records what it was asked to open).
"""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("PELMOR_BUILD_DIR", ROOT / "build-test"))
# PELMOR_PROGRAM runs the tests against another copy, an installed one for example.
PROGRAM = Path(os.environ.get("PELMOR_PROGRAM", BUILD / "bin" / "pelmor"))
SERVICE = ROOT / "tools" / "local_service" / "server.py"
NOTIFICATION_SERVER = Path(__file__).with_name("notification_server.py")
# python3-dbus belongs to the system's interpreter, whichever python3 runs the tests.
SYSTEM_PYTHON = "/usr/bin/python3"
# The splash gives way by itself this many seconds after it starts, whatever the page does.
SPLASH_FALLBACK = 14.0
# The main window's title.
WINDOW_TITLE = "Pelmor"


def find_tool(name):
    """The path of a program some checks need, or None when it is missing. Under CI=true every
    check must run, so there a missing program fails at once instead of leaving checks out."""
    path = shutil.which(name)
    if path is None and os.environ.get("CI") == "true":
        raise RuntimeError(f"{name} is missing, and CI=true lets no check be left out")
    return path


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    """Polls until predicate() returns something truthy and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def stop_process(process):
    """Asks a child process to end, and kills it when it does not within 10 seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def http_json(url, data=None, timeout=5):
    body = None if data is None else json.dumps(data).encode()
    request = urllib.request.Request(url, data=body, method="POST" if body else "GET")
    if body:
        request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        text = answer.read().decode()
        return json.loads(text) if text else None


def sealed_env(workdir):
    """The environment of a program that sees nothing of this machine's user: its home and XDG
    folders are new ones under workdir. The display and the bus are added by the caller."""
    home = workdir / "home"
    home.mkdir()
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / ".local" / "share"),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "LANG": "C.UTF-8",
        "NO_AT_BRIDGE": "1",
        # GTK and WebKit keep caches for the life of the process; only the program's own
        # leaks matter, and the unit tests check those.
        "ASAN_OPTIONS": "detect_leaks=0",
    }


class XServer:
    def __init__(self, workdir):
        read_end, write_end = os.pipe()
        with open(workdir / "xvfb.log", "w") as log:
            # Without -noreset the server resets whenever its last client leaves, and a client
            # that connects during the reset is refused.
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                 "-nolisten", "tcp", "-ac", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=log)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.display = ":" + pipe.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class SessionBus:
    """A private session bus. With `service_dir` it can start only the services described in
    that folder, and none of the machine's (which may well offer a notification server)."""

    def __init__(self, env, service_dir=None):
        config = ["--session"]
        if service_dir is not None:
            config_file = Path(service_dir).with_name("session-bus.conf")
            config_file.write_text(
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                "<auth>EXTERNAL</auth>"
                f"<servicedir>{service_dir}</servicedir>"
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
            config = [f"--config-file={config_file}"]
        out = subprocess.run(
            ["dbus-daemon", *config, "--fork", "--print-address=1", "--print-pid=1"],
            env=env, capture_output=True, text=True, check=True).stdout.split()
        self.address, self.pid = out[0], int(out[1])

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


class LocalService:
    def __init__(self, workdir, port=0, tls_dir=None, releases=None):
        self.workdir = workdir
        # With a folder, the service also serves upload URLs over https, on a throw-away
        # authority whose certificate it leaves there as ca.pem.
        self.tls_dir = tls_dir
        self.releases = releases
        self.records_file = workdir / "records.jsonl"
        # The hub's runner tokens outlive a restart of the service, as the real service's do.
        self.tokens_file = workdir / "runner-tokens.txt"
        self.port = port
        self.process = None

    def start(self):
        port_file = self.workdir / "service.port"
        port_file.unlink(missing_ok=True)
        with open(self.workdir / "service.log", "a") as log:
            self.process = subprocess.Popen(
                [sys.executable, str(SERVICE), "--port", str(self.port), "--port-file",
                 str(port_file), "--records", str(self.records_file),
                 "--tokens", str(self.tokens_file),
                 *(["--tls-dir", str(self.tls_dir)] if self.tls_dir else []),
                 *(["--releases", str(self.releases)] if self.releases else [])],
                stdout=subprocess.DEVNULL, stderr=log)
        self.port = int(wait_until(lambda: port_file.exists() and port_file.read_text().strip(),
                                   what="local service port"))
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def records(self):
        """Every request the service received, read from its file so it survives restarts."""
        if not self.records_file.exists():
            return []
        return [json.loads(line) for line in self.records_file.read_text().splitlines() if line]

    def reports(self):
        return http_json(self.url + "/__reports")

    def push_action(self, action):
        http_json(self.url + "/__actions", action)


class NotificationServer:
    """A recording desktop notification server on the test's session bus; a stalled one records
    every call and answers none."""

    def __init__(self, env, workdir, stall=False):
        self.env = env
        self.records_file = workdir / "notifications.jsonl"
        ready = workdir / "notifications.jsonl.ready"
        # A server started before in this test left its mark.
        ready.unlink(missing_ok=True)
        with open(workdir / "notifications.log", "w") as log:
            self.process = subprocess.Popen(
                [SYSTEM_PYTHON, str(NOTIFICATION_SERVER), str(self.records_file)] +
                (["--stall"] if stall else []),
                env=env, stdout=subprocess.DEVNULL, stderr=log)
        wait_until(lambda: ready.exists() or self.process.poll() is not None,
                   what="the notification server")
        if self.process.poll() is not None:
            raise RuntimeError("the notification server did not start: " +
                               (workdir / "notifications.log").read_text())

    def stop(self):
        stop_process(self.process)

    def click(self, notification_id):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                        "--object-path", "/org/freedesktop/Notifications", "--method",
                        "com.pelmor.tests.NotificationControl.Click", str(notification_id)],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)

    def notifications(self):
        if not self.records_file.exists():
            return []
        return [json.loads(line) for line in self.records_file.read_text().splitlines() if line]


def web_processes(root_pid):
    """The WebKit web processes among the descendants of root_pid (the program's own views)."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The name sits in parentheses and may hold spaces; the parent's pid follows it.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(entry.name), name))
    found, todo = [], [root_pid]
    while todo:
        for pid, name in children.get(todo.pop(), []):
            todo.append(pid)
            if name.startswith("WebKitWebProces"):
                found.append(pid)
    return found


class WebProcessStopper:
    """Stops the web processes under a program as they appear, as a web process hung in a
    driver would be, and lets them run again on `resume`."""

    def __init__(self, root_pid):
        self.root_pid = root_pid
        self.stopped = set()

    def stop_new(self):
        for pid in set(web_processes(self.root_pid)) - self.stopped:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                continue
            self.stopped.add(pid)

    def resume(self):
        for pid in self.stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_as_window_manager(display, window):
    """Sends a window the WM_DELETE_WINDOW request a window manager sends when the user closes it
    from the title bar or with Alt+F4. Xvfb runs no window manager, so the test sends it."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open the display {display}")
    try:
        event = _XEvent()
        message = event.xclient
        message.type = 33  # ClientMessage
        message.window = window
        message.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", False)
        message.format = 32
        message.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", False)
        message.data[1] = 0  # CurrentTime
        x11.XSendEvent(connection, window, False, 0, ctypes.byref(event))
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


class Opener:
    """A desktop default opener for http(s) links and folders that only records its calls."""

    def __init__(self, env, workdir):
        self.log = workdir / "opened.txt"
        script = workdir / "record-open.sh"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.log}"\n')
        script.chmod(0o755)
        apps = Path(env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "record-open.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Record open\n"
            f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
            "inode/directory;\nNoDisplay=true\n")
        config = Path(env["XDG_CONFIG_HOME"])
        config.mkdir(parents=True, exist_ok=True)
        (config / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=record-open.desktop\n"
            "x-scheme-handler/https=record-open.desktop\ninode/directory=record-open.desktop\n")

    def opened(self):
        return self.log.read_text().splitlines() if self.log.exists() else []


class DesktopTestCase(unittest.TestCase):
    """Starts a display, a bus, the local service and an opener; `launch` starts the program."""

    # Whether the local service also serves https upload URLs (see LocalService).
    service_tls = False

    def setUp(self):
        self.workdir = Path(tempfile.mkdtemp(prefix="pelmor-e2e-"))
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.env = sealed_env(self.workdir)
        self.xserver = XServer(self.workdir)
        self.addCleanup(self.xserver.stop)
        self.env["DISPLAY"] = self.xserver.display
        self.bus = SessionBus(self.env)
        self.addCleanup(self.bus.stop)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.opener = Opener(self.env, self.workdir)
        self.service = LocalService(self.workdir,
                                    tls_dir=self.workdir / "tls" if self.service_tls else None)
        self.service.start()
        self.addCleanup(self.service.stop)
        self.env["PELMOR_WEB_URL"] = self.service.url
        self.env["PELMOR_API_URL"] = self.service.url + "/_api"
        self.program = None

    @property
    def data_folder(self):
        return Path(self.env["XDG_DATA_HOME"]) / "com.pelmor.app"

    def program_path(self, mode):
        """The built program runs in local mode, since the build installs the interface folder
        beside it. A link to it in a folder of its own has no resource folder: remote mode."""
        if mode == "local":
            return PROGRAM
        remote = self.workdir / "remote" / "bin" / "pelmor"
        if not remote.exists():
            remote.parent.mkdir(parents=True)
            try:
                os.link(PROGRAM, remote)
            except OSError:
                shutil.copy2(PROGRAM, remote)
        return remote

    def launch(self, *args, env=None, mode="remote"):
        """Starts the program; stderr goes to a file that `stderr()` reads."""
        self.stderr_path = self.workdir / f"pelmor-{time.monotonic_ns()}.stderr"
        with open(self.stderr_path, "w") as log:
            process = subprocess.Popen([str(self.program_path(mode)), *args],
                                       env={**self.env, **(env or {})},
                                       stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(stop_process, process)
        process.launched_at = time.monotonic()
        self.program = process
        return process

    def hold_ready(self):
        """Makes the demo page of the next launch hold back its ready signal until `send_ready`."""
        self.service.push_action({"id": "hold-ready", "type": "hold-ready"})

    def send_ready(self):
        """Sends the held-back ready signal and returns how long the splash's own fallback is
        still away: whatever dismisses the splash within that time was the ready signal."""
        self.service.push_action({"id": "ready", "type": "ready"})
        left = self.until_splash_fallback()
        # Less than this leaves no room to tell the ready signal from the fallback.
        self.assertGreater(left, 1.0, "the machine was too slow to tell the ready signal from "
                                      "the splash's fallback")
        return left - 0.5

    def until_splash_fallback(self, process=None):
        """Seconds left before the splash of a launch (the last one unless named) could have
        given way by its own fallback. The fallback starts after the launch, so a splash gone
        before then went for another reason."""
        return (process or self.program).launched_at + SPLASH_FALLBACK - time.monotonic()

    def windows_named(self, title, mapped=False):
        """The X window ids whose whole title is `title`, only those on screen when `mapped`
        (needs xdotool). xdotool's own search ignores case and would also find GTK's hidden
        leader window, named for the program."""
        xdotool = find_tool("xdotool")

        def run(*args):
            return subprocess.run([xdotool, *args], env=self.env, capture_output=True,
                                  text=True).stdout
        found = run("search", *(["--onlyvisible"] if mapped else []), "--name",
                    f"^{re.escape(title)}$").split()
        return [window for window in found if run("getwindowname", window).rstrip("\n") == title]

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def screenshot(self, name):
        path = self.workdir / f"{name}.png"
        subprocess.run(["import", "-display", self.env["DISPLAY"], "-window", "root", str(path)],
                       check=True, env=self.env)
        keep = os.environ.get("PELMOR_E2E_SHOTS")
        if keep:
            Path(keep).mkdir(parents=True, exist_ok=True)
            shutil.copy(path, Path(keep) / path.name)
        return Image.load(path)

    def wait_for_screen(self, judge, what, timeout=20.0):
        """The first screenshot that judge(image) accepts; a failure keeps the last one."""
        name = what.replace(" ", "-")

        def judged():
            image = self.screenshot(name)
            return image if judge(image) else None
        try:
            return wait_until(judged, timeout=timeout, interval=0.3, what=what)
        except AssertionError:
            self.keep_for_diagnosis(f"{name}.png")
            raise

    def keep_for_diagnosis(self, *names):
        """Copies files of a failed test next to the build, where CI output can point to them."""
        target = BUILD / "e2e-failures" / self.id()
        target.mkdir(parents=True, exist_ok=True)
        for name in (*names, "service.log"):
            if (self.workdir / name).exists():
                shutil.copy(self.workdir / name, target / name)
        if self.program:
            shutil.copy(self.stderr_path, target / "pelmor.stderr")

    def wait_for_report(self, predicate, what, timeout=20.0, skip=0):
        """The first page report, after the first `skip` ones, that satisfies predicate."""
        def find():
            return next((r for r in self.service.reports()[skip:] if predicate(r)), None)
        return wait_until(find, timeout=timeout, interval=0.1, what=what)


class Image:
    """Raw RGB pixels of a screenshot, read through ImageMagick."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    @classmethod
    def load(cls, path):
        size = subprocess.run(["identify", "-format", "%w %h", str(path)], check=True,
                              capture_output=True, text=True).stdout.split()
        data = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], check=True,
                              capture_output=True).stdout
        return cls(int(size[0]), int(size[1]), data)

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def count(self, box, predicate, step=1):
        """How many pixels inside box (x0, y0, x1, y1) satisfy predicate((r, g, b)), looking at
        every `step`-th pixel in both directions."""
        x0, y0, x1, y1 = box
        return sum(1 for y in range(y0, y1, step) for x in range(x0, x1, step)
                   if predicate(self.pixel(x, y)))


def is_orange(rgb):
    """The accent #f97316 and the mark's tones; the splash background's glow stays far darker
    (its red stays below about 180), so it never counts as the mark."""
    r, g, b = rgb
    return r > 225 and 80 < g < 180 and b < 110


def is_light_text(rgb):
    return min(rgb) > 110
