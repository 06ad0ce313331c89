"""Runs script in the program's web views through WebKit's own remote inspector.

A page can only show what its own script chooses to report; some checks need script in a view
whose page cannot be changed (the packaged offline page) or values that only the page can build
(a string of megabytes, an array nested a million deep). WebKitGTK serves an inspector over
HTTP and WebSocket when the program is started with WEBKIT_INSPECTOR_HTTP_SERVER set, and each
web view of the window is one inspectable target there. Nothing in the program changes for it.
"""

import base64
import html
import json
import os
import re
import socket
import struct
import time
import urllib.request

# The heading of the inspector's listing, present whether or not it lists any view.
INSPECTOR_PAGE = "Inspectable targets"
TARGET_ROW = re.compile(
    r'<div class="targeturl">(?P<url>[^<]*)</div>.*?\+ *\'(?P<path>/socket/[^\']+)\'', re.S)


def free_port():
    """A port that nothing listens on right now, for a server that must be told its port."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ScriptError(Exception):
    """The script threw, or its promise rejected; the text is the error's message."""


class _WebSocket:
    """The client side of RFC 6455, as much as the inspector's text messages need."""

    def __init__(self, port, path, timeout):
        self._sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self._sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self._buffer = b""
        while b"\r\n\r\n" not in self._buffer:
            self._fill()
        head, self._buffer = self._buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("the inspector refused the connection: " +
                                  head.split(b"\r\n", 1)[0].decode(errors="replace"))

    def _fill(self):
        chunk = self._sock.recv(65536)
        if not chunk:
            raise ConnectionError("the inspector closed the connection")
        self._buffer += chunk

    def _take(self, count):
        while len(self._buffer) < count:
            self._fill()
        taken, self._buffer = self._buffer[:count], self._buffer[count:]
        return taken

    def send(self, text):
        data = text.encode()
        size = len(data)
        if size < 126:
            head = struct.pack(">BB", 0x81, 0x80 | size)
        elif size < 1 << 16:
            head = struct.pack(">BBH", 0x81, 0x80 | 126, size)
        else:
            head = struct.pack(">BBQ", 0x81, 0x80 | 127, size)
        mask = os.urandom(4)
        masked = bytes(byte ^ mask[i % 4] for i, byte in enumerate(data))
        self._sock.sendall(head + mask + masked)

    def receive(self, deadline):
        self._sock.settimeout(max(0.01, deadline - time.monotonic()))
        message = b""
        while True:
            first, second = self._take(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._take(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._take(8))[0]
            mask = self._take(4) if second & 0x80 else None
            payload = self._take(size)
            if mask:
                payload = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 0x8:
                raise ConnectionError("the inspector closed the connection")
            if opcode in (0x9, 0xA):
                continue
            message += payload
            if first & 0x80:
                return message.decode()

    def close(self):
        self._sock.close()


class InspectedView:
    """One web view. Messages for its page go through the inspector's target multiplexer; a
    navigation that moves the page to another web process announces a new target, which is
    followed."""

    def __init__(self, port, path, timeout=20.0):
        self._socket = _WebSocket(port, path, timeout)
        self._next_id = 0
        self._target = None
        deadline = time.monotonic() + timeout
        while self._target is None:
            self._handle_event(json.loads(self._socket.receive(deadline)))

    def close(self):
        self._socket.close()

    def _handle_event(self, message):
        method = message.get("method")
        if method == "Target.targetCreated":
            info = message["params"]["targetInfo"]
            if info.get("type") == "page":
                self._target = info["targetId"]
        return message

    def _call(self, method, params, timeout):
        self._next_id += 1
        call_id = self._next_id
        self._socket.send(json.dumps({
            "id": call_id, "method": "Target.sendMessageToTarget",
            "params": {"targetId": self._target,
                       "message": json.dumps({"id": call_id, "method": method,
                                              "params": params})}}))
        deadline = time.monotonic() + timeout
        while True:
            message = self._handle_event(json.loads(self._socket.receive(deadline)))
            if message.get("id") == call_id and "error" in message:
                raise ConnectionError(f"the inspector refused {method}: {message['error']}")
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            inner = json.loads(message["params"]["message"])
            if inner.get("id") != call_id:
                continue
            if "error" in inner:
                raise ConnectionError(f"{method} failed: {inner['error']}")
            return inner["result"]

    def run(self, expression, timeout=20.0):
        """Runs an expression and returns once it ran, without waiting for anything it started:
        for script that takes the page away, after which its promises can no longer be asked."""
        ran = self._call("Runtime.evaluate", {"expression": expression}, timeout)
        if ran.get("wasThrown"):
            raise ScriptError(ran["result"].get("description", "the script did not run"))

    def evaluate(self, expression, timeout=20.0):
        """Evaluates a JavaScript expression in the view's page and returns its value as JSON
        would carry it, after waiting for it when it is a promise. A throw or a rejection raises
        ScriptError with the error's message exactly (a string rejection is its own message)."""
        settled = (
            "Promise.resolve().then(() => (" + expression + ")).then("
            "(value) => ({ ok: true, value: value === undefined ? null : value }),"
            "(error) => ({ ok: false, error: typeof error === 'string' ? error :"
            " error && typeof error.message === 'string' ? error.message : String(error) }))")
        started = self._call("Runtime.evaluate", {"expression": settled}, timeout)
        if started.get("wasThrown"):
            raise ScriptError(started["result"].get("description", "the script did not run"))
        outcome = self._call("Runtime.awaitPromise",
                             {"promiseObjectId": started["result"]["objectId"],
                              "returnByValue": True}, timeout)["result"]["value"]
        if not outcome["ok"]:
            raise ScriptError(outcome["error"])
        return outcome["value"]


class Inspector:
    """The inspector server of one running program."""

    def __init__(self, port):
        self.port = port

    def targets(self):
        """(page URL, socket path) of every inspectable view. An inspector that cannot be reached
        (not up yet, or its program gone) raises ConnectionError: an empty list means only that
        the program has no view."""
        url = f"http://127.0.0.1:{self.port}/"
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                page = answer.read().decode(errors="replace")
        except OSError as error:
            raise ConnectionError(f"the inspector at {url} cannot be reached: {error}") from error
        if INSPECTOR_PAGE not in page:
            raise ConnectionError(f"{url} is not WebKit's inspector: {page[:200]!r}")
        return [(html.unescape(m["url"]), m["path"]) for m in TARGET_ROW.finditer(page)]

    def view(self, matches, timeout=20.0):
        """Connects to the view whose page URL satisfies `matches`, waiting for it to appear and
        for the inspector to come up."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                listed = self.targets()
            except ConnectionError as error:
                listed, unreachable = [], error
            else:
                unreachable = None
            found = next((path for url, path in listed if matches(url)), None)
            if found:
                return InspectedView(self.port, found)
            if time.monotonic() > deadline:
                if unreachable:
                    raise AssertionError(str(unreachable))
                raise AssertionError("no inspectable view matched; there are " +
                                     repr([url for url, _ in listed]))
            time.sleep(0.1)
