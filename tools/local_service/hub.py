"""The hub: the WebSocket at /_api/runner/ws that build runners keep open, its tokens and the
records of every frame. The protocol is Debian's python3-websockets (its sans-I/O connection),
run on the HTTP server's own connection thread, so the hub shares the service's port."""

from __future__ import annotations

import secrets
from http import HTTPStatus
import socket
import sys
import threading
import time
from pathlib import Path
from typing import Optional
from urllib.parse import parse_qs

try:
    from websockets.frames import Frame, Opcode
    from websockets.http11 import Request as WsRequest
    from websockets.server import ServerConnection
except ImportError:  # a Python of its own on PATH does not see Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    from websockets.frames import Frame, Opcode
    from websockets.http11 import Request as WsRequest
    from websockets.server import ServerConnection

HUB_PATH = "/_api/runner/ws"
READ_BYTES = 65536


class TokenBook:
    """The runner tokens the hub accepts; kept in a file when given one, so that a restarted
    service still knows the computers it enrolled."""

    def __init__(self, path: Optional[Path] = None) -> None:
        self._lock = threading.Lock()
        self._path = path
        self._tokens: set[str] = set()
        if path is not None and path.exists():
            self._tokens = {line for line in path.read_text("utf-8").splitlines() if line}

    def add(self, token: str) -> None:
        with self._lock:
            self._tokens.add(token)
            if self._path is not None:
                with open(self._path, "a", encoding="utf-8") as file:
                    file.write(token + "\n")

    def issue(self) -> str:
        token = "rt_" + secrets.token_hex(16)
        self.add(token)
        return token

    def known(self, token: str) -> bool:
        with self._lock:
            return token in self._tokens


class HubSession:
    """One runner's connection. The reading thread and console senders share the sans-I/O
    connection under one lock; every frame in either direction is recorded."""

    def __init__(self, hub: "Hub", number: int, token: str, sock: socket.socket,
                 connection: ServerConnection) -> None:
        self.hub = hub
        self.number = number
        self.token = token
        self.sock = sock
        self.connection = connection
        self.lock = threading.Lock()
        self.connected_at = time.monotonic()
        self.closed_at: Optional[float] = None
        self._fragments: list[bytes] = []
        self._fragment_kind = ""

    def describe(self) -> dict:
        return {"id": self.number, "token": self.token, "connectedAt": self.connected_at,
                "closedAt": self.closed_at, "open": self.closed_at is None}

    def _flush(self) -> None:
        for data in self.connection.data_to_send():
            if data:
                self.sock.sendall(data)

    def send_text(self, text: str) -> None:
        with self.lock:
            self.connection.send_text(text.encode("utf-8"))
            self.hub.record(self, "out", "text", text)
            self._flush()

    def send_ping(self, payload: str) -> None:
        with self.lock:
            self.connection.send_ping(payload.encode("utf-8"))
            self.hub.record(self, "out", "ping", payload)
            self._flush()

    def close(self) -> None:
        with self.lock:
            self.connection.send_close(1000, "")
            self.hub.record(self, "out", "close", "")
            self._flush()

    def drop(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def serve(self) -> None:
        try:
            while True:
                data = self.sock.recv(READ_BYTES)
                with self.lock:
                    if data:
                        self.connection.receive_data(data)
                    else:
                        self.connection.receive_eof()
                    for frame in self.connection.events_received():
                        self._take(frame)
                    # Pongs to pings and the answer to a close go out here.
                    self._flush()
                if not data or self.connection.close_expected():
                    return
        except OSError:
            return
        finally:
            self.closed_at = time.monotonic()
            self.hub.ended(self)

    def _take(self, frame: Frame) -> None:
        kind = {Opcode.TEXT: "text", Opcode.BINARY: "binary", Opcode.PING: "ping",
                Opcode.PONG: "pong", Opcode.CLOSE: "close", Opcode.CONT: "cont"}[frame.opcode]
        if kind in ("text", "binary"):
            self._fragment_kind, self._fragments = kind, [frame.data]
        elif kind == "cont":
            self._fragments.append(frame.data)
        else:
            self.hub.record(self, "in", kind, frame.data.decode("utf-8", "replace"))
            return
        if frame.fin:
            data = b"".join(self._fragments)
            self.hub.record(self, "in", self._fragment_kind, data.decode("utf-8", "replace"))


class Hub:
    def __init__(self, tokens: TokenBook) -> None:
        self.tokens = tokens
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._sessions: list[HubSession] = []
        self._frames: list[dict] = []

    def record(self, session: HubSession, direction: str, kind: str, data: str) -> None:
        with self._changed:
            self._frames.append({"seq": len(self._frames) + 1, "session": session.number,
                                 "direction": direction, "kind": kind, "data": data,
                                 "time": time.monotonic()})
            self._changed.notify_all()

    def ended(self, session: HubSession) -> None:
        with self._changed:
            self._changed.notify_all()

    def sessions(self) -> list[dict]:
        with self._lock:
            return [session.describe() for session in self._sessions]

    def frames(self, since: int = 0) -> list[dict]:
        with self._lock:
            return self._frames[since:]

    def open_session(self, number: Optional[int] = None) -> Optional[HubSession]:
        with self._lock:
            for session in reversed(self._sessions):
                if session.closed_at is None and (number is None or session.number == number):
                    return session
        return None

    def all_open(self) -> list[HubSession]:
        with self._lock:
            return [session for session in self._sessions if session.closed_at is None]

    def drop_all(self) -> None:
        for session in self.all_open():
            session.drop()

    def accept(self, handler) -> None:
        """Takes over an HTTP connection whose request asks for the hub: checks the token,
        completes the upgrade and serves frames until the connection ends."""
        connection = ServerConnection()
        head = f"GET {handler.path} HTTP/1.1\r\n" + "".join(
            f"{name}: {value}\r\n" for name, value in handler.headers.items()) + "\r\n"
        connection.receive_data(head.encode("latin-1", "replace"))
        events = connection.events_received()
        sock = handler.connection
        query = handler.path.partition("?")[2]
        token = (parse_qs(query, keep_blank_values=True).get("token") or [""])[0]
        if not events or not isinstance(events[0], WsRequest):
            response = connection.reject(HTTPStatus.BAD_REQUEST, "not a WebSocket upgrade\n")
        elif not self.tokens.known(token):
            response = connection.reject(HTTPStatus.UNAUTHORIZED, "unknown runner token\n")
        else:
            response = connection.accept(events[0])
        connection.send_response(response)
        for data in connection.data_to_send():
            if data:
                sock.sendall(data)
        if response.status_code != 101:
            return
        with self._changed:
            session = HubSession(self, len(self._sessions) + 1, token, sock, connection)
            self._sessions.append(session)
            self._changed.notify_all()
        # The HTTP handler's own timeout would end a quiet session.
        sock.settimeout(None)
        session.serve()


def is_hub_request(handler) -> bool:
    return (handler.path.partition("?")[0] == HUB_PATH
            and handler.headers.get("Upgrade", "").lower() == "websocket")


