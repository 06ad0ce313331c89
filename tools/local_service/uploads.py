"""The upload endpoint: https URLs that the hub hands to a runner for the finished project, each
carrying its own secret as a presigned URL does, and what arrived at each of them.

The endpoint listens on a port of its own with TLS from a throw-away certificate authority
(throwaway_ca.py); the console under /__uploads on the plain port opens upload URLs and shows
what was received."""

from __future__ import annotations

import secrets
import ssl
import threading
from pathlib import Path
from typing import Optional

from routing import Request, Response, Router, error_response, json_response
from throwaway_ca import make_throwaway_ca

UPLOAD_PREFIX = "/uploads/"


class UploadBook:
    """Open upload URLs and the uploads received, shared by all connection threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._secrets: dict[str, str] = {}
        self._received: list[dict] = []
        self.base_url: Optional[str] = None

    def open_url(self) -> Optional[dict]:
        if self.base_url is None:
            return None
        with self._lock:
            upload_id = f"u{len(self._secrets) + 1}"
            secret = secrets.token_hex(16)
            self._secrets[upload_id] = secret
        return {"id": upload_id, "url": f"{self.base_url}{UPLOAD_PREFIX}{upload_id}?sig={secret}"}

    def receive(self, request: Request) -> Response:
        upload_id = request.path[len(UPLOAD_PREFIX):]
        signature = request.query_value("sig", "")
        with self._lock:
            expected = self._secrets.get(upload_id)
            if expected is None or not secrets.compare_digest(signature, expected):
                return error_response(403, "this upload URL is not valid")
            self._received.append({"id": upload_id, "headers": request.headers,
                                   "body": request.body})
        return json_response(200, {"stored": len(request.body)})

    def listing(self) -> list[dict]:
        with self._lock:
            return [{"id": entry["id"], "size": len(entry["body"]),
                     "headers": [list(header) for header in entry["headers"]]}
                    for entry in self._received]

    def body(self, index: int) -> Optional[bytes]:
        with self._lock:
            return self._received[index]["body"] if 0 <= index < len(self._received) else None


def upload_router(book: UploadBook) -> Router:
    router = Router()
    router.add(UPLOAD_PREFIX, book.receive, methods=("PUT",), prefix=True)
    return router


def add_upload_console_routes(router: Router, book: UploadBook) -> None:
    def uploads(request: Request) -> Response:
        if request.method == "GET":
            return json_response(200, book.listing())
        opened = book.open_url()
        if opened is None:
            return error_response(409, "the service runs without its https endpoint (--tls-dir)")
        return json_response(200, opened)

    def body(request: Request) -> Response:
        index = request.path[len("/__uploads/"):]
        data = book.body(int(index)) if index.isdigit() else None
        if data is None:
            return error_response(404, "no such upload")
        return Response(200, data, [("Content-Type", "application/octet-stream")])

    router.add("/__uploads", uploads, methods=("GET", "POST"))
    router.add("/__uploads/", body, methods=("GET",), prefix=True)


def tls_context(folder: Path) -> ssl.SSLContext:
    files = make_throwaway_ca(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(files.certificate, files.key)
    return context
