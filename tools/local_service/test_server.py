"""Tests of the local service, run as a real child process and reached over loopback sockets."""

from __future__ import annotations

import json
import re
import signal
import socket
import tempfile
import time
import unittest
from pathlib import Path

from service_process import ServiceProcess

WEBAPP = Path(__file__).resolve().parent / "webapp"


def raw_exchange(port: int, data: bytes, timeout: float = 15) -> bytes:
    """Sends bytes as they are, ends the sending side, and reads until the service closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(data)
        connection.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
        return received


class ServiceTest(unittest.TestCase):
    def setUp(self) -> None:
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.records = self.folder / "records.jsonl"
        self.service = self.start_service()

    def start_service(self, port: int = 0, name: str = "service") -> ServiceProcess:
        service = ServiceProcess(self.folder, port, self.records, name).start()
        self.addCleanup(service.close_pipes)
        self.addCleanup(service.stop)
        return service


class StartAndStopTest(ServiceTest):
    def test_announces_the_chosen_port_in_a_whole_port_file(self) -> None:
        self.assertGreater(self.service.port, 0)
        self.assertEqual(self.service.port_file.read_text(), f"{self.service.port}\n")
        self.assertEqual(self.service.announced_line(),
                         f"local service: http://127.0.0.1:{self.service.port}")
        # Written through a temporary file and a rename: nothing but the two files is left.
        self.assertEqual(sorted(path.name for path in self.folder.iterdir()),
                         ["records.jsonl", "service.port"])

    def test_stops_on_a_signal_and_starts_again_on_the_same_port(self) -> None:
        for stop_signal in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop_signal.name):
                port = self.service.port
                self.service.request("GET", f"/_api/health?run={stop_signal.name}")
                # An event stream in progress must not hold the stop back.
                stream = socket.create_connection(("127.0.0.1", port), timeout=15)
                self.addCleanup(stream.close)
                stream.sendall(b"GET /_api/events?count=1000&interval_ms=1000 HTTP/1.1\r\n"
                               b"Host: x\r\n\r\n")
                received = b""
                while b"data: 0" not in received:
                    chunk = stream.recv(4096)
                    self.assertTrue(chunk, received)
                    received += chunk

                self.assertEqual(self.service.stop(stop_signal), 0)
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()

                self.service = self.start_service(port, name=f"again-{stop_signal.name}")
                self.assertEqual(self.service.port, port)
                self.assertEqual(self.service.request("GET", "/_api/health").status, 200)

        # Each run appended its own requests to the same records file.
        paths = [json.loads(line)["path"] for line in self.records.read_text().splitlines()]
        self.assertIn("/_api/health?run=SIGTERM", paths)
        self.assertIn("/_api/health?run=SIGINT", paths)

    def test_a_taken_port_is_refused_with_a_clear_message(self) -> None:
        second = ServiceProcess(self.folder, self.service.port, name="second")
        with self.assertRaisesRegex(RuntimeError,
                                    f"cannot start on 127.0.0.1:{self.service.port}"):
            second.start()
        self.assertEqual(second.process.returncode, 1)
        self.assertFalse(second.port_file.exists())
        second.close_pipes()


class RecordsTest(ServiceTest):
    def test_every_request_is_recorded_in_memory_and_in_the_file(self) -> None:
        before = time.monotonic()
        self.service.request("GET", "/dashboard?tab=1&x=%20y",
                             headers=[("X-Twice", "first"), ("X-Twice", "second"),
                                      ("X-Text", "caf\u00e9".encode().decode("latin-1"))])
        self.service.request("POST", "/_api/echo/thing", body="h\u00e9llo ".encode() + b"\xff",
                             headers=[("Content-Type", "text/plain")])
        after = time.monotonic()

        records = self.service.get_json("/__records")
        page, echo = records[0], records[1]
        self.assertEqual((page["method"], page["path"], page["body"]),
                         ("GET", "/dashboard?tab=1&x=%20y", ""))
        self.assertEqual([value for name, value in page["headers"] if name == "X-Twice"],
                         ["first", "second"])
        self.assertIn(["X-Text", "caf\u00e9"], page["headers"])
        self.assertEqual((echo["method"], echo["path"]), ("POST", "/_api/echo/thing"))
        self.assertEqual(echo["body"], "h\u00e9llo \ufffd")
        # The service and the test read the same system-wide monotonic clock.
        self.assertTrue(before <= page["time"] <= echo["time"] <= after)

        self.assertEqual([record["path"] for record in
                          self.service.get_json("/__records?path_prefix=/_api")],
                         ["/_api/echo/thing"])

        self.assertEqual(self.service.stop(), 0)
        lines = [json.loads(line) for line in self.records.read_text().splitlines()]
        self.assertEqual(lines[:2], [page, echo])

    def test_bodies_that_cannot_be_read_are_answered_and_still_recorded(self) -> None:
        cases = [
            ("length is not a number", b"POST /_api/echo HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
             400),
            ("length is signed", b"POST /_api/echo HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc",
             400),
            ("length too large", b"POST /_api/echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
             413),
            ("chunk size is not hex",
             b"POST /_api/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
             400),
            ("chunked body cut short",
             b"POST /_api/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 400),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                answer = raw_exchange(self.service.port, data)
                self.assertTrue(answer.startswith(f"HTTP/1.1 {status} ".encode()), answer)
        self.assertEqual(len(self.service.get_json("/__records?path_prefix=/_api/echo")),
                         len(cases))

    def test_a_chunked_body_is_read_whole(self) -> None:
        answer = raw_exchange(self.service.port,
                              b"PUT /_api/echo/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "))
        self.assertEqual(json.loads(body)["body"], "hello world")


class ActionsAndReportsTest(ServiceTest):
    def test_actions_are_handed_out_once_in_order(self) -> None:
        queued = [self.service.post_json("/__actions", action).json() for action in (
            {"type": "navigate", "url": "/chat"},
            {"type": "bridge", "member": "computerName", "args": [], "id": "mine"},
            {"type": "reload"},
        )]
        self.assertEqual(queued[1]["id"], "mine")
        self.assertEqual(len({action["id"] for action in queued}), 3)
        self.assertEqual(self.service.get_json("/__actions"), queued)

        handed_out = []
        while (answer := self.service.request("GET", "/_api/demo/next-action")).status == 200:
            handed_out.append(answer.json())
        self.assertEqual(handed_out, queued)
        self.assertEqual(answer.status, 204)
        self.assertEqual(answer.body, b"")
        self.assertEqual(self.service.get_json("/__actions"), [])

    def test_reports_are_kept_in_arrival_order(self) -> None:
        reports = [{"kind": "loaded", "hasBridge": False},
                   {"kind": "action", "id": "a", "ok": False, "error": "Couldn't reach Pelmor."}]
        for report in reports:
            answer = self.service.post_json("/_api/demo/report", report)
            self.assertEqual((answer.status, answer.body), (204, b""))
        self.assertEqual(self.service.get_json("/__reports"), reports)

    def test_bodies_that_are_not_json_objects_are_refused_and_nothing_is_kept(self) -> None:
        for target in ("/__actions", "/_api/demo/report"):
            for body in (b"", b"not json", b"[1, 2]", b'"text"', b"\xff\xfe"):
                with self.subTest(target=target, body=body):
                    answer = self.service.request("POST", target, body)
                    self.assertEqual(answer.status, 400)
                    self.assertIn("error", answer.json())
        self.assertEqual(self.service.get_json("/__actions"), [])
        self.assertEqual(self.service.get_json("/__reports"), [])


class WebAppTest(ServiceTest):
    def test_files_routes_and_missing_assets(self) -> None:
        index = (WEBAPP / "index.html").read_bytes()
        script = (WEBAPP / "assets" / "app.js").read_bytes()
        cases = [
            # method, target, status, content type, body (None: not compared)
            ("GET", "/", 200, "text/html; charset=utf-8", index),
            ("GET", "/dashboard", 200, "text/html; charset=utf-8", index),
            ("GET", "/chat/abc?x=1", 200, "text/html; charset=utf-8", index),
            ("GET", "/assets/deeper/route", 200, "text/html; charset=utf-8", index),
            ("GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", script),
            ("GET", "/assets/app.css", 200, "text/css; charset=utf-8", None),
            ("GET", "/index.html", 200, "text/html; charset=utf-8", index),
            ("HEAD", "/dashboard", 200, "text/html; charset=utf-8", b""),
            ("GET", "/assets/missing.js", 404, "text/plain; charset=utf-8", b"Not Found"),
            ("GET", "/favicon.ico", 404, "text/plain; charset=utf-8", b"Not Found"),
            ("GET", "/%2e%2e/server.py", 400, "text/plain; charset=utf-8", b"Bad Request"),
            ("GET", "/assets/..%2f..%2fserver.py", 400, "text/plain; charset=utf-8", None),
            ("GET", "/assets%00/app.js", 400, "text/plain; charset=utf-8", None),
            ("GET", "/__nothing", 404, "application/json", None),
            ("GET", "/_api/nothing", 404, "application/json", None),
            ("POST", "/dashboard", 405, "application/json", None),
        ]
        for method, target, status, content_type, body in cases:
            with self.subTest(method=method, target=target):
                answer = self.service.request(method, target)
                self.assertEqual(answer.status, status)
                self.assertEqual(answer.header("Content-Type"), content_type)
                if body is not None:
                    self.assertEqual(answer.body, body)
        head = self.service.request("HEAD", "/dashboard")
        self.assertEqual(head.header("Content-Length"), str(len(index)))

    def test_index_passes_the_programs_check_for_a_web_application(self) -> None:
        text = (WEBAPP / "index.html").read_text()
        self.assertIn("/assets/", text)
        self.assertIn('id="root"', text)
        # The program's own gate forbids inline script, so all of it lives in /assets/app.js.
        self.assertNotRegex(text, r"<script(?![^>]*\bsrc=)")


class ApiTest(ServiceTest):
    def test_health_answers_at_the_base_and_below_it(self) -> None:
        for target in ("/_api", "/_api/", "/_api/health"):
            with self.subTest(target=target):
                self.assertEqual(self.service.get_json(target), {"ok": True})

    def test_sign_in_sets_and_sign_out_clears_both_cookies(self) -> None:
        for method in ("POST", "GET"):
            with self.subTest(method=method):
                first = self.service.request(method, "/_api/session/login")
                second = self.service.request(method, "/_api/session/login")
                self.assertEqual(first.status, 200)
                cookies = first.header_values("Set-Cookie")
                self.assertEqual(len(cookies), 2)
                self.assertRegex(cookies[0], r"^pelmor_session=[0-9a-f]{32}; Path=/; HttpOnly$")
                self.assertRegex(cookies[1], r"^pelmor_csrf=[0-9a-f]{32}; Path=/$")
                self.assertNotEqual(cookies, second.header_values("Set-Cookie"))

                cleared = self.service.request(method, "/_api/session/logout")
                self.assertEqual(cleared.status, 200)
                self.assertEqual(cleared.header_values("Set-Cookie"),
                                 ["pelmor_session=; Path=/; Max-Age=0; HttpOnly",
                                  "pelmor_csrf=; Path=/; Max-Age=0"])

    def test_sign_in_that_remembers_sets_cookies_for_thirty_days(self) -> None:
        cookies = self.service.request("GET", "/_api/session/login?remember=1").header_values(
            "Set-Cookie")
        self.assertEqual(len(cookies), 2)
        self.assertRegex(cookies[0],
                         r"^pelmor_session=[0-9a-f]{32}; Path=/; Max-Age=2592000; HttpOnly$")
        self.assertRegex(cookies[1], r"^pelmor_csrf=[0-9a-f]{32}; Path=/; Max-Age=2592000$")

    def test_session_reflects_the_cookies_received(self) -> None:
        cases = [
            ([], 401, {"error": "signed out"}),
            ([("Cookie", "pelmor_csrf=c")], 401, {"error": "signed out"}),
            ([("Cookie", "pelmor_session=")], 401, {"error": "signed out"}),
            ([("Cookie", "pelmor_session=s1; pelmor_csrf=c1")], 200,
             {"signedIn": True, "cookies": {"pelmor_session": "s1", "pelmor_csrf": "c1"}}),
            ([("Cookie", "theme=dark"), ("Cookie", "pelmor_session=s2;broken")], 200,
             {"signedIn": True, "cookies": {"theme": "dark", "pelmor_session": "s2"}}),
        ]
        for headers, status, body in cases:
            with self.subTest(headers=headers):
                answer = self.service.request("GET", "/_api/session", headers=headers)
                self.assertEqual((answer.status, answer.json()), (status, body))

    def test_echo_answers_any_method_with_what_it_received(self) -> None:
        for method in ("GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "PROPFIND"):
            with self.subTest(method=method):
                body = None if method == "GET" else f"body of {method}".encode()
                answer = self.service.request(method, "/_api/echo/a/b?c=1&c=2", body,
                                              [("X-Pelmor-Client", "desktop")])
                echoed = answer.json()
                self.assertEqual(answer.status, 200)
                self.assertEqual((echoed["method"], echoed["path"]),
                                 (method, "/_api/echo/a/b?c=1&c=2"))
                self.assertEqual(echoed["body"], "" if body is None else body.decode())
                self.assertIn(["X-Pelmor-Client", "desktop"], echoed["headers"])

    def test_known_paths_refuse_other_methods(self) -> None:
        for method, target in (("POST", "/_api/health"), ("DELETE", "/_api/session"),
                               ("GET", "/_api/demo/report"), ("PUT", "/__records")):
            with self.subTest(method=method, target=target):
                self.assertEqual(self.service.request(method, target).status, 405)


class SignInTest(ServiceTest):
    def claim(self, token: str):
        return self.service.request("GET", f"/_api/auth/desktop/claim?token={token}")

    def test_a_token_is_claimed_once_for_the_session_cookies(self) -> None:
        for redirect, status in ((True, 302), (False, 200)):
            with self.subTest(redirect=redirect):
                token = self.service.post_json("/__auth/tokens", {"redirect": redirect}).json()[
                    "token"]
                self.assertRegex(token, r"^[0-9a-f]{32}$")
                answer = self.claim(token)
                self.assertEqual(answer.status, status)
                self.assertEqual(answer.header("Location"), "/dashboard" if redirect else None)
                cookies = answer.header_values("Set-Cookie")
                self.assertRegex(cookies[0], r"^pelmor_session=[0-9a-f]{32}; Path=/; HttpOnly$")
                self.assertRegex(cookies[1], r"^pelmor_csrf=[0-9a-f]{32}; Path=/$")
                self.assertEqual(answer.header("Cache-Control"), "no-store")
                self.assertEqual(self.claim(token).status, 401)
        self.assertEqual(self.claim("0" * 32).status, 401)
        self.assertEqual(self.service.request("GET", "/_api/auth/desktop/claim").status, 401)
        for refused in ({"redirect": 1}, {"holdSeconds": 61}, {"holdSeconds": True}, []):
            with self.subTest(refused=refused):
                self.assertEqual(self.service.post_json("/__auth/tokens", refused).status, 400)

    def test_a_claim_can_be_held_back(self) -> None:
        token = self.service.post_json("/__auth/tokens", {"holdSeconds": 1}).json()["token"]
        started = time.monotonic()
        self.assertEqual(self.claim(token).status, 302)
        self.assertGreaterEqual(time.monotonic() - started, 1)

    def test_the_browser_pages_end_at_the_listener_or_at_a_pelmor_link(self) -> None:
        for page in ("/auth/desktop-google", "/auth/desktop-oauth"):
            for port, target in (("43210", r"http://127\.0\.0\.1:43210/ok\?token="),
                                 ("0", r"pelmor://signin\?token="),
                                 ("x", r"pelmor://signin\?token=")):
                with self.subTest(page=page, port=port):
                    shown = self.service.request("GET", f"{page}?port={port}")
                    self.assertEqual(shown.status, 200)
                    self.assertIn(b"<form method=post action=/auth/desktop/finish>", shown.body)
                    field = re.search(rb"name=port value=(\d+)", shown.body)
                    form = b"" if field is None else b"port=" + field.group(1)
                    finished = self.service.request(
                        "POST", "/auth/desktop/finish", form,
                        [("Content-Type", "application/x-www-form-urlencoded")])
                    self.assertEqual(finished.status, 303)
                    location = finished.header("Location")
                    self.assertRegex(location, "^" + target + "[0-9a-f]{32}$")
                    self.assertEqual(self.claim(location[-32:]).status, 302)


class EventStreamTest(ServiceTest):
    def test_events_arrive_one_by_one_and_the_stream_ends(self) -> None:
        interval = 0.4
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=15) as stream:
            stream.sendall(b"GET /_api/events?count=3&interval_ms=400 HTTP/1.1\r\nHost: x\r\n\r\n")
            received = b""
            first_event_at = None
            while chunk := stream.recv(65536):
                received += chunk
                if first_event_at is None and b"data: 0\n\n" in received:
                    first_event_at = time.monotonic()
            ended_at = time.monotonic()

        head, _, body = received.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "))
        self.assertIn(b"\r\nContent-Type: text/event-stream", head)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertNotIn(b"content-length", head.lower())
        self.assertEqual(body, b"data: 0\n\ndata: 1\n\ndata: 2\n\n")
        # Held back until the end, the first event would arrive together with the last; sent as
        # it happens, it comes two intervals before the stream closes.
        self.assertGreaterEqual(ended_at - first_event_at, 1.5 * interval)

    def test_bad_parameters_are_refused(self) -> None:
        for query in ("count=-1", "count=many", "count=10001", "interval_ms=1.5",
                      "interval_ms=60001"):
            with self.subTest(query=query):
                answer = self.service.request("GET", f"/_api/events?{query}")
                self.assertEqual(answer.status, 400)
                self.assertTrue(re.search(r"count|interval_ms", answer.json()["error"]))


if __name__ == "__main__":
    unittest.main()
