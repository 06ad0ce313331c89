"""What the service remembers: every request received, the actions queued for the demo page and
the reports the page sent back. Each is shared by all connection threads behind its own lock."""

from __future__ import annotations

import json
import sys
import threading
import time
from collections import deque
from pathlib import Path
from typing import Optional, TextIO

from hub import Hub, TokenBook
from routing import Request


def _lossy_text(value: str) -> str:
    # The HTTP parser hands header text over as Latin-1; turning it back into bytes and reading
    # them as UTF-8 shows what a client that sends UTF-8 actually sent.
    return value.encode("latin-1", "replace").decode("utf-8", "replace")


class RequestJournal:
    """Records every request in memory and, when a file is given, as one JSON line per request,
    flushed at once, so that a test can still read them after the service has stopped."""

    def __init__(self, records_file: Optional[TextIO] = None) -> None:
        self._lock = threading.Lock()
        self._entries: list[dict] = []
        self._file = records_file

    def record(self, request: Request) -> dict:
        entry = {
            "method": request.method,
            "path": request.target,
            "headers": [[_lossy_text(name), _lossy_text(value)] for name, value in request.headers],
            "body": request.body_text(),
            "time": time.monotonic(),
        }
        with self._lock:
            entry["seq"] = len(self._entries) + 1
            self._entries.append(entry)
            if self._file is not None:
                try:
                    self._file.write(json.dumps(entry) + "\n")
                    self._file.flush()
                except OSError as error:
                    print(f"local service: cannot append to the records file: {error}",
                          file=sys.stderr, flush=True)
        return entry

    def entries(self, path_prefix: Optional[str] = None) -> list[dict]:
        with self._lock:
            return [entry for entry in self._entries
                    if path_prefix is None or entry["path"].startswith(path_prefix)]


class ActionQueue:
    """Actions for the demo page, handed out oldest first. An action without an id gets one, so
    that the page's report of its outcome can always be matched to it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._queue: deque[dict] = deque()
        self._issued = 0

    def push(self, action: dict) -> dict:
        with self._lock:
            self._issued += 1
            if "id" not in action:
                action = {**action, "id": f"action-{self._issued}"}
            self._queue.append(action)
            return action

    def pop(self) -> Optional[dict]:
        with self._lock:
            return self._queue.popleft() if self._queue else None

    def pending(self) -> list[dict]:
        with self._lock:
            return list(self._queue)


class ReportLog:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._reports: list[dict] = []

    def add(self, report: dict) -> None:
        with self._lock:
            self._reports.append(report)

    def all(self) -> list[dict]:
        with self._lock:
            return list(self._reports)


class ServiceState:
    """Everything the routes share, created once per running service."""

    def __init__(self, records_file: Optional[TextIO] = None,
                 tokens_file: Optional[Path] = None) -> None:
        self.journal = RequestJournal(records_file)
        self.actions = ActionQueue()
        self.reports = ReportLog()
        self.hub = Hub(TokenBook(tokens_file))
