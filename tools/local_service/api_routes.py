"""The endpoints below /_api: what the desktop program and the demo page call as "the service"."""

from __future__ import annotations

import secrets
import time

from routing import (BadRequest, Request, Response, Router, StreamResponse, error_response,
                     json_response)
from store import ServiceState

SESSION_COOKIE = "pelmor_session"
CSRF_COOKIE = "pelmor_csrf"
REMEMBER_SECONDS = 30 * 24 * 3600

# Bounds that keep one request from holding a connection thread for hours.
MAX_EVENTS = 10_000
MAX_EVENT_INTERVAL_MS = 60_000


def parse_cookie_header(values: list[str]) -> dict[str, str]:
    """Reads every Cookie header the way a server does: pairs separated by ";", the name and the
    value split at the first "="; pieces without "=" are ignored and a later name wins."""
    cookies: dict[str, str] = {}
    for value in values:
        for piece in value.split(";"):
            name, sep, cookie_value = piece.partition("=")
            if sep and name.strip():
                cookies[name.strip()] = cookie_value.strip()
    return cookies


def _bounded_int(request: Request, name: str, default: int, upper: int) -> int:
    text = request.query_value(name)
    if text is None:
        return default
    if not text.isdigit() or int(text) > upper:
        raise BadRequest(f"{name} must be a whole number from 0 to {upper}")
    return int(text)


def add_api_routes(router: Router, state: ServiceState) -> None:
    def health(_request: Request) -> Response:
        return json_response(200, {"ok": True})

    def next_action(_request: Request) -> Response:
        action = state.actions.pop()
        return Response(204) if action is None else json_response(200, action)

    def page_report(request: Request) -> Response:
        report = request.json_body()
        if not isinstance(report, dict):
            raise BadRequest("a report is a JSON object")
        state.reports.add(report)
        return Response(204)

    def login(request: Request) -> Response:
        # "remember=1" asks for cookies that outlive the browser session, as "keep me signed
        # in" does; without it they end with the session.
        lasting = f"; Max-Age={REMEMBER_SECONDS}" if request.query_value("remember") == "1" else ""
        return json_response(200, {"signedIn": True}, [
            ("Set-Cookie",
             f"{SESSION_COOKIE}={secrets.token_hex(16)}; Path=/{lasting}; HttpOnly"),
            ("Set-Cookie", f"{CSRF_COOKIE}={secrets.token_hex(16)}; Path=/{lasting}"),
        ])

    def logout(_request: Request) -> Response:
        return json_response(200, {"signedIn": False}, [
            ("Set-Cookie", f"{SESSION_COOKIE}=; Path=/; Max-Age=0; HttpOnly"),
            ("Set-Cookie", f"{CSRF_COOKIE}=; Path=/; Max-Age=0"),
        ])

    def session(request: Request) -> Response:
        cookies = parse_cookie_header(request.header_values("Cookie"))
        # A cleared cookie (an empty value) is no session either.
        if not cookies.get(SESSION_COOKIE):
            return error_response(401, "signed out")
        return json_response(200, {"signedIn": True, "cookies": cookies})

    def echo(request: Request) -> Response:
        return json_response(200, {
            "method": request.method,
            "path": request.target,
            "headers": [[name, value] for name, value in request.headers],
            "body": request.body_text(),
        })

    def events(request: Request) -> StreamResponse:
        count = _bounded_int(request, "count", 3, MAX_EVENTS)
        interval = _bounded_int(request, "interval_ms", 100, MAX_EVENT_INTERVAL_MS) / 1000

        def chunks():
            for index in range(count):
                if index:
                    time.sleep(interval)
                yield f"data: {index}\n\n".encode()

        return StreamResponse(200, [("Content-Type", "text/event-stream"),
                                    ("Cache-Control", "no-cache")], chunks())

    # The program probes the API base URL itself, so the bare base answers like the health check.
    for path in ("/_api", "/_api/", "/_api/health"):
        router.add(path, health, methods=("GET",))
    router.add("/_api/demo/next-action", next_action, methods=("GET",))
    router.add("/_api/demo/report", page_report, methods=("POST",))
    router.add("/_api/session/login", login, methods=("GET", "POST"))
    router.add("/_api/session/logout", logout, methods=("GET", "POST"))
    router.add("/_api/session", session, methods=("GET",))
    router.add("/_api/echo", echo, prefix=True)
    router.add("/_api/events", events, methods=("GET",))


def add_api_fallback(router: Router) -> None:
    """Added after every other /_api route, by every area, so that an unknown API path is a JSON
    404 and never reaches the web application's page fallback."""
    router.add("/_api", lambda _request: error_response(404, "not found"), prefix=True)
