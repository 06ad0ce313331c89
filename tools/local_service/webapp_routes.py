"""Serves the demo single-page application: its files, and index.html for every route of it."""

from __future__ import annotations

from pathlib import Path
from urllib.parse import unquote

from routing import Request, Response, Router

CONTENT_TYPES = {
    "html": "text/html; charset=utf-8",
    "htm": "text/html; charset=utf-8",
    "js": "text/javascript; charset=utf-8",
    "mjs": "text/javascript; charset=utf-8",
    "css": "text/css; charset=utf-8",
    "json": "application/json",
    "map": "application/json",
    "svg": "image/svg+xml",
    "png": "image/png",
    "jpg": "image/jpeg",
    "jpeg": "image/jpeg",
    "gif": "image/gif",
    "webp": "image/webp",
    "ico": "image/x-icon",
    "woff": "font/woff",
    "woff2": "font/woff2",
    "ttf": "font/ttf",
    "txt": "text/plain; charset=utf-8",
}


def _text(status: int, text: str) -> Response:
    return Response(status, text.encode(), [("Content-Type", "text/plain; charset=utf-8")])


def _file(path: Path) -> Response:
    extension = path.suffix[1:].lower()
    content_type = CONTENT_TYPES.get(extension, "application/octet-stream")
    # Developers edit these files while the service runs; a cached copy would hide the edit.
    return Response(200, path.read_bytes(), [("Content-Type", content_type),
                                             ("Cache-Control", "no-cache")])


def add_webapp_routes(router: Router, webapp_dir: Path) -> None:
    root = webapp_dir.resolve()

    def serve(request: Request) -> Response:
        relative = unquote(request.path).lstrip("/")
        if "\0" in relative or ".." in relative.replace("\\", "/").split("/"):
            return _text(400, "Bad Request")
        candidate = (root / relative).resolve() if relative else root / "index.html"
        if candidate.is_relative_to(root) and candidate.is_file():
            return _file(candidate)
        segments = [segment for segment in request.path.split("/") if segment]
        if segments and "." in segments[-1]:
            return _text(404, "Not Found")
        return _file(root / "index.html")

    router.add("/", serve, methods=("GET",), prefix=True)
