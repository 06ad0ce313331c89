"""The connection side: reads one request, records it, asks the router and writes the answer.

Every connection carries one request and is closed after the answer, so a stopped service leaves
no kept-alive connection behind that could still be answered."""

from __future__ import annotations

import sys
import traceback
from http.server import BaseHTTPRequestHandler

from hub import is_hub_request
from routing import Request, Response, StreamResponse, error_response


# Bodies are held in memory; this bound only keeps a wrong length from exhausting it.
MAX_BODY_BYTES = 1 << 30
READ_CHUNK_BYTES = 1 << 20


class BadBody(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


class ServiceRequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PelmorLocalService/1"
    # A client that stops sending in the middle of a request frees its thread after this long.
    timeout = 30

    def __getattr__(self, name: str):
        # The base class looks up do_<METHOD>; the router decides for every method, including
        # ones it has never heard of, which are then answered with 404 or 405.
        if name.startswith("do_"):
            return self._serve
        raise AttributeError(name)

    def log_message(self, format: str, *args) -> None:  # noqa: A002 (the base class's name)
        # The records (GET /__records) are the log; a line per poll of the demo page would bury
        # everything else on the terminal.
        pass

    def _serve(self) -> None:
        self.close_connection = True
        if is_hub_request(self):
            # The connection becomes the runner's WebSocket session and stays open.
            self.server.state.journal.record(
                Request(self.command, self.path, list(self.headers.items()), b""))
            self.server.state.hub.accept(self)
            return
        failure = None
        try:
            body = self._read_body()
        except BadBody as error:
            body, failure = b"", error
        except OSError:
            return
        request = Request(self.command, self.path, list(self.headers.items()), body)
        self.server.state.journal.record(request)
        if failure is not None:
            self._write(error_response(failure.status, str(failure)))
            return
        try:
            answer = self.server.router.dispatch(request)
        except Exception:  # a fault in one route answers 500 and the service keeps serving
            traceback.print_exc(file=sys.stderr)
            answer = error_response(500, "internal error")
        self._write(answer)

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked_body()
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            return b""
        length_text = length_text.strip()
        if not (length_text.isascii() and length_text.isdigit()):
            raise BadBody(400, f"Content-Length is not a number: {length_text!r}")
        remaining = int(length_text)
        if remaining > MAX_BODY_BYTES:
            raise BadBody(413, f"the body is larger than {MAX_BODY_BYTES} bytes")
        # A client that closes early gives a shorter body, which is taken as sent.
        return self._read_up_to(remaining)

    def _read_up_to(self, count: int) -> bytes:
        # Piece by piece, so that memory follows the bytes that really arrive rather than the
        # length a client announced.
        data = bytearray()
        while len(data) < count:
            piece = self.rfile.read(min(count - len(data), READ_CHUNK_BYTES))
            if not piece:
                break
            data += piece
        return bytes(data)

    def _read_chunked_body(self) -> bytes:
        body = bytearray()
        while True:
            size_text = self.rfile.readline(1024).split(b";")[0].strip()
            if not size_text or size_text.strip(b"0123456789abcdefABCDEF"):
                raise BadBody(400, "malformed chunked body")
            size = int(size_text, 16)
            if size == 0:
                # Skip the trailer section up to the empty line that ends the message.
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(body)
            if len(body) + size > MAX_BODY_BYTES:
                raise BadBody(413, f"the body is larger than {MAX_BODY_BYTES} bytes")
            chunk = self._read_up_to(size)
            if len(chunk) < size:
                raise BadBody(400, "chunked body ended early")
            body += chunk
            self.rfile.readline(1024)

    def _write(self, answer) -> None:
        try:
            self.send_response(answer.status)
            for name, value in answer.headers:
                self.send_header(name, value)
            if isinstance(answer, StreamResponse):
                self.send_header("Connection", "close")
                self.end_headers()
                for chunk in answer.chunks:
                    self.wfile.write(chunk)
                    self.wfile.flush()
                return
            assert isinstance(answer, Response)
            if answer.status not in (204, 304):
                self.send_header("Content-Length", str(len(answer.body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD" and answer.status not in (204, 304):
                self.wfile.write(answer.body)
            self.wfile.flush()
        except OSError:
            # The client went away; there is nobody left to answer.
            pass
