"""Browser sign-in for the desktop program: the pages the system browser shows, the one-time
tokens they hand back to the program's loopback listener (or a pelmor:// link), and the claim
with which the program exchanges a token for the session cookies."""

from __future__ import annotations

import html
import secrets
import threading
import time
from dataclasses import dataclass
from typing import Optional
from urllib.parse import parse_qs

from api_routes import CSRF_COOKIE, SESSION_COOKIE
from routing import BadRequest, Request, Response, Router, error_response, json_response
from store import ServiceState

SIGN_IN_PAGES = ("/auth/desktop-google", "/auth/desktop-oauth")
# How long a test may have the claim of a token held back: past the desktop's own limit.
MAX_HOLD_SECONDS = 60


@dataclass(frozen=True)
class ClaimAnswer:
    """How the claim of one token is answered: with a redirect to the dashboard or with 200,
    and after how many seconds."""

    redirect: bool = True
    hold_seconds: float = 0


class SignInTokens:
    """One-time tokens: each is good for one claim."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._tokens: dict[str, ClaimAnswer] = {}

    def mint(self, answer: ClaimAnswer = ClaimAnswer()) -> str:
        token = secrets.token_hex(16)
        with self._lock:
            self._tokens[token] = answer
        return token

    def take(self, token: str) -> Optional[ClaimAnswer]:
        with self._lock:
            return self._tokens.pop(token, None)


def _page(title: str, body: str) -> Response:
    text = ("<!doctype html><meta charset=utf-8><meta name=viewport content='width=device-width'>"
            f"<title>{html.escape(title)}</title>"
            "<body style='font-family:system-ui;background:#0c0c0e;color:#e4e4e7;"
            "display:flex;align-items:center;justify-content:center;height:100vh;margin:0'>"
            f"<main style='max-width:28rem;text-align:center'>{body}</main>")
    return Response(200, text.encode(), [("Content-Type", "text/html; charset=utf-8"),
                                         ("Cache-Control", "no-store")])


def _listener_port(text: Optional[str]) -> Optional[int]:
    if text is None or not text.isdigit() or not 0 < int(text) < 65536:
        return None
    return int(text)


def add_auth_routes(router: Router, state: ServiceState) -> None:
    tokens = SignInTokens()

    def sign_in_page(request: Request) -> Response:
        # The desktop's page names its listener's port, which it reads from its user agent;
        # without one the browser comes back through a pelmor:// link instead.
        port = _listener_port(request.query_value("port"))
        provider = "Google" if request.path.endswith("google") else "your account"
        hidden = f"<input type=hidden name=port value={port}>" if port else ""
        return _page("Sign in to Pelmor", (
            f"<h1>Sign in to Pelmor</h1><p>Continue with {html.escape(provider)} "
            "as the demo user.</p>"
            f"<form method=post action=/auth/desktop/finish>{hidden}"
            "<button type=submit style='font-size:1rem;padding:.6rem 1.2rem'>Continue</button>"
            "</form>"))

    def finish(request: Request) -> Response:
        form = parse_qs(request.body_text(), keep_blank_values=True)
        port = _listener_port((form.get("port") or [None])[0])
        token = tokens.mint()
        target = (f"http://127.0.0.1:{port}/ok?token={token}" if port
                  else f"pelmor://signin?token={token}")
        return Response(303, b"", [("Location", target), ("Cache-Control", "no-store")])

    def claim(request: Request) -> Response:
        answer = tokens.take(request.query_value("token") or "")
        if answer is None:
            return error_response(401, "unknown or used sign-in token")
        time.sleep(answer.hold_seconds)
        cookies = [
            ("Set-Cookie", f"{SESSION_COOKIE}={secrets.token_hex(16)}; Path=/; HttpOnly"),
            ("Set-Cookie", f"{CSRF_COOKIE}={secrets.token_hex(16)}; Path=/"),
            # The address carries the token; no cache is to keep the answer under it.
            ("Cache-Control", "no-store"),
        ]
        if answer.redirect:
            return Response(302, b"", [("Location", "/dashboard"), *cookies])
        return json_response(200, {"signedIn": True}, cookies)

    def mint(request: Request) -> Response:
        value = request.json_body() if request.body else {}
        redirect = value.get("redirect", True) if isinstance(value, dict) else None
        hold = value.get("holdSeconds", 0) if isinstance(value, dict) else None
        if (not isinstance(redirect, bool) or isinstance(hold, bool) or
                not isinstance(hold, (int, float)) or not 0 <= hold <= MAX_HOLD_SECONDS):
            raise BadRequest('the body is {"redirect": bool, "holdSeconds": 0 to 60}, '
                             'each optional')
        return json_response(200, {"token": tokens.mint(ClaimAnswer(redirect, hold))})

    for path in SIGN_IN_PAGES:
        router.add(path, sign_in_page, methods=("GET",))
    router.add("/auth/desktop/finish", finish, methods=("POST",))
    router.add("/_api/auth/desktop/claim", claim, methods=("GET",))
    router.add("/__auth/tokens", mint, methods=("POST",))
