"""The engine manifest and package: the coding agent that the program installs.

The package is a real zip built from the stand-in agent of tools/stand_in_agent (as `codex-acp`)
and a tiny `codex`, published as version 0.160.0 until the console publishes another one or
makes the manifest or the package fail with a status."""

from __future__ import annotations

import hashlib
import io
import os
import threading
import zipfile
from pathlib import Path
from typing import Optional

from routing import BadRequest, Request, Response, Router, error_response, json_response
from store import ServiceState

AGENT = Path(__file__).resolve().parent.parent / "stand_in_agent" / "codex-acp"
DEFAULT_VERSION = "0.160.0"
PACKAGE_PATH = "/__engine/package/"


def build_package(padding: int = 0) -> bytes:
    """The stand-in agent and a `codex`, plus `padding` bytes of incompressible filler."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.write(AGENT, "codex-acp", compress_type=zipfile.ZIP_DEFLATED)
        archive.writestr("codex", "#!/bin/sh\necho codex stand-in\n", zipfile.ZIP_DEFLATED)
        if padding:
            archive.writestr("filler.bin", os.urandom(padding), zipfile.ZIP_STORED)
    return buffer.getvalue()


class EnginePackages:
    """What the engine endpoints serve; shared by the connection threads behind one lock."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._version = DEFAULT_VERSION
        self._package = build_package()
        self._digest = hashlib.sha256(self._package).hexdigest()
        self.manifest_status: Optional[int] = None
        self.package_status: Optional[int] = None

    def publish(self, version: str, padding: int) -> None:
        package = build_package(padding)
        with self._lock:
            self._version = version
            self._package = package
            self._digest = hashlib.sha256(package).hexdigest()
            self.manifest_status = self.package_status = None

    def current(self) -> tuple[str, bytes, str]:
        with self._lock:
            return self._version, self._package, self._digest


def add_engine_routes(router: Router, state: ServiceState) -> None:
    packages = EnginePackages()
    tokens = state.hub.tokens

    def manifest(request: Request) -> Response:
        if not tokens.known(request.query_value("token", "")):
            return error_response(403, "unknown runner token")
        if packages.manifest_status is not None:
            return error_response(packages.manifest_status, "manifest refused on demand")
        version, _package, digest = packages.current()
        host = (request.header_values("Host") or ["127.0.0.1"])[0]
        url = f"http://{host}{PACKAGE_PATH}codex-{version}.zip"
        return json_response(200, {"data": {"version": version, "platforms": {
            "linux-x64": {"url": url, "sha256": digest}}}})

    def package(_request: Request) -> Response:
        if packages.package_status is not None:
            return error_response(packages.package_status, "package refused on demand")
        _version, data, _digest = packages.current()
        return Response(200, data, [("Content-Type", "application/zip")])

    def publish(request: Request) -> Response:
        value = request.json_body() if request.body else {}
        if not isinstance(value, dict):
            raise BadRequest("the body is a JSON object")
        version = value.get("version", DEFAULT_VERSION)
        padding = value.get("padding", 0)
        if not isinstance(version, str) or not isinstance(padding, int) or padding < 0:
            raise BadRequest("version is a string and padding a whole number")
        packages.publish(version, padding)
        _version, data, digest = packages.current()
        return json_response(200, {"version": version, "size": len(data), "sha256": digest})

    def fail(request: Request) -> Response:
        value = request.json_body()
        if not isinstance(value, dict):
            raise BadRequest("the body is a JSON object")
        for key in ("manifest", "package"):
            status = value.get(key)
            if status is not None and not (isinstance(status, int) and 400 <= status <= 599):
                raise BadRequest(f"{key} is an error status or null")
        packages.manifest_status = value.get("manifest")
        packages.package_status = value.get("package")
        return json_response(200, {"manifest": packages.manifest_status,
                                   "package": packages.package_status})

    router.add("/_api/runner/engine", manifest, methods=("GET",))
    router.add(PACKAGE_PATH, package, methods=("GET",), prefix=True)
    router.add("/__engine/publish", publish, methods=("POST",))
    router.add("/__engine/fail", fail, methods=("POST",))
