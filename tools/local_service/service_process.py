"""Runs the local service as a real child process and talks to it over loopback, for tests."""

from __future__ import annotations

import http.client
import json
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Optional

SERVER = Path(__file__).resolve().parent / "server.py"


class HttpAnswer:
    def __init__(self, status: int, headers: list[tuple[str, str]], body: bytes) -> None:
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name: str) -> Optional[str]:
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name: str) -> list[str]:
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)


class ServiceProcess:
    """One run of server.py. `start` returns once the port file exists, which the service
    writes only after it listens."""

    def __init__(self, folder: Path, port: int = 0, records: Optional[Path] = None,
                 name: str = "service", tokens: Optional[Path] = None,
                 tls_dir: Optional[Path] = None) -> None:
        self.folder = folder
        self.tokens = tokens
        self.tls_dir = tls_dir
        self.port_file = folder / f"{name}.port"
        self.requested_port = port
        self.records = records
        self.process: Optional[subprocess.Popen] = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def command(self) -> list[str]:
        command = [sys.executable, str(SERVER), "--port", str(self.requested_port),
                   "--port-file", str(self.port_file)]
        if self.records is not None:
            command += ["--records", str(self.records)]
        if self.tokens is not None:
            command += ["--tokens", str(self.tokens)]
        if self.tls_dir is not None:
            command += ["--tls-dir", str(self.tls_dir)]
        return command

    def start(self, timeout: float = 15) -> "ServiceProcess":
        self.process = subprocess.Popen(self.command(), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + timeout
        while not self.port_file.exists():
            if self.process.poll() is not None:
                raise RuntimeError(f"the service exited: {self.process.stderr.read()}")
            if time.monotonic() > deadline:
                self.process.kill()
                raise RuntimeError("the service did not write its port file in time")
            time.sleep(0.02)
        self.port = int(self.port_file.read_text())
        return self

    def announced_line(self) -> str:
        return self.process.stdout.readline().rstrip("\n")

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 15) -> int:
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else 0
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise

    def close_pipes(self) -> None:
        if self.process is not None:
            self.process.stdout.close()
            self.process.stderr.close()

    def request(self, method: str, target: str, body: Optional[bytes] = None,
                headers: Optional[list[tuple[str, str]]] = None, timeout: float = 15) -> HttpAnswer:
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.putrequest(method, target, skip_accept_encoding=True)
            for name, value in headers or []:
                connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            response = connection.getresponse()
            return HttpAnswer(response.status, response.getheaders(), response.read())
        finally:
            connection.close()

    def get_json(self, target: str):
        answer = self.request("GET", target)
        if answer.status != 200:
            raise AssertionError(f"GET {target} answered {answer.status}: {answer.body!r}")
        return answer.json()

    def post_json(self, target: str, value) -> HttpAnswer:
        return self.request("POST", target, json.dumps(value).encode(),
                            [("Content-Type", "application/json")])

    def wait_for(self, target: str, predicate, timeout: float = 20):
        """Polls a console list until one of its items satisfies the predicate; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            for item in self.get_json(target):
                if predicate(item):
                    return item
            if time.monotonic() > deadline:
                raise AssertionError(f"nothing in {target} matched in {timeout} s: "
                                     f"{self.get_json(target)}")
            time.sleep(0.05)
