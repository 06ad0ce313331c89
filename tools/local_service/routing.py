"""Requests, answers and the table of routes that maps one to the other.

Each area of the service (the demo web application, the API, the test console) adds its routes to
one Router; the HTTP handler only parses, records and writes, so a new endpoint is a function and
one `add` call.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional, Union
from urllib.parse import parse_qs


class BadRequest(Exception):
    """Raised by a route when the request cannot be served as sent; answered with 400."""


@dataclass
class Request:
    method: str
    target: str  # path and query exactly as sent
    headers: list[tuple[str, str]]
    body: bytes

    @property
    def path(self) -> str:
        return self.target.partition("?")[0]

    @property
    def query(self) -> str:
        return self.target.partition("?")[2]

    def query_value(self, name: str, default: Optional[str] = None) -> Optional[str]:
        values = parse_qs(self.query, keep_blank_values=True).get(name)
        return values[0] if values else default

    def header_values(self, name: str) -> list[str]:
        wanted = name.lower()
        return [value for key, value in self.headers if key.lower() == wanted]

    def body_text(self) -> str:
        return self.body.decode("utf-8", "replace")

    def json_body(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise BadRequest(f"the body is not JSON: {error}") from None


@dataclass
class Response:
    status: int
    body: bytes = b""
    headers: list[tuple[str, str]] = field(default_factory=list)


@dataclass
class StreamResponse:
    """An answer without a length whose chunks are written and flushed one by one as the
    iterator yields them; the connection is closed after the last one."""

    status: int
    headers: list[tuple[str, str]]
    chunks: Iterable[bytes]


Answer = Union[Response, StreamResponse]
Handler = Callable[[Request], Answer]


def json_response(status: int, value, headers: Iterable[tuple[str, str]] = ()) -> Response:
    body = json.dumps(value).encode("utf-8")
    return Response(status, body, [("Content-Type", "application/json"), *headers])


def error_response(status: int, message: str) -> Response:
    return json_response(status, {"error": message})


@dataclass
class _Route:
    path: str
    prefix: bool
    methods: Optional[frozenset[str]]
    handler: Handler

    def matches(self, path: str) -> bool:
        return path.startswith(self.path) if self.prefix else path == self.path


class Router:
    """Routes are tried in the order they were added and the first whose path matches decides.

    A method that the matching route does not take is answered with 405, so a catch-all prefix
    added later never hides a wrong method on a known path. A route that takes GET also takes
    HEAD (the handler writes the head without the body)."""

    def __init__(self) -> None:
        self._routes: list[_Route] = []

    def add(self, path: str, handler: Handler, methods: Optional[Iterable[str]] = None,
            prefix: bool = False) -> None:
        allowed = None if methods is None else frozenset(methods)
        if allowed is not None and "GET" in allowed:
            allowed = allowed | {"HEAD"}
        self._routes.append(_Route(path, prefix, allowed, handler))

    def dispatch(self, request: Request) -> Answer:
        for route in self._routes:
            if not route.matches(request.path):
                continue
            if route.methods is not None and request.method not in route.methods:
                allow = ", ".join(sorted(route.methods))
                return json_response(405, {"error": "method not allowed"}, [("Allow", allow)])
            try:
                return route.handler(request)
            except BadRequest as error:
                return error_response(400, str(error))
        return error_response(404, "not found")
