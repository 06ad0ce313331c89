"""Serves self-update releases: "/desktop/latest.json" and the packages beside it.

The folder is what tools/release/make_release.py writes. A package URL in latest.json that is
not absolute is served as this service's own "/desktop/<name>", so a release folder works on
whatever port the service listens.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Optional

from routing import Request, Response, Router, error_response, json_response


def _origin(request: Request) -> str:
    hosts = request.header_values("Host")
    return f"http://{hosts[0]}" if hosts else ""


def add_release_routes(router: Router, releases_dir: Optional[Path]) -> None:
    def manifest(request: Request) -> Response:
        path = releases_dir / "latest.json" if releases_dir else None
        if path is None or not path.is_file():
            return error_response(404, "no release")
        value = json.loads(path.read_text())
        for entry in value.get("platforms", {}).values():
            url = entry.get("url", "")
            if isinstance(url, str) and "://" not in url:
                entry["url"] = f"{_origin(request)}/desktop/{url}"
        return json_response(200, value)

    def package(request: Request) -> Response:
        name = request.path[len("/desktop/"):]
        if releases_dir is None or not name or "/" in name or name.startswith("."):
            return error_response(404, "not found")
        path = releases_dir / name
        if not path.is_file():
            return error_response(404, "not found")
        return Response(200, path.read_bytes(), [("Content-Type", "application/zip")])

    router.add("/desktop/latest.json", manifest, methods=("GET",))
    router.add("/desktop/", package, methods=("GET",), prefix=True)
