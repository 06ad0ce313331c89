"""The hub's HTTP side: enrollment for the demo page, the connection state, and the console
under /__hub to see the connected runners, send them requests and read every frame."""

from __future__ import annotations

import json

from routing import BadRequest, Request, Response, Router, error_response, json_response
from store import ServiceState

CONSOLE_PAGE = """<!doctype html>
<meta charset="utf-8">
<title>Hub console</title>
<style>body{font:14px sans-serif;margin:1em}pre{background:#eee;padding:.5em;white-space:pre-wrap}
textarea{width:100%;height:4em}</style>
<h1>Hub console</h1>
<h2>Runners</h2><pre id="sessions"></pre>
<h2>Send a request to the newest runner</h2>
<textarea id="text">{"op":"stop","requestId":"r1"}</textarea><br>
<button id="send">Send</button> <span id="sent"></span>
<h2>Frames</h2><pre id="frames"></pre>
<script>
async function refresh() {
  const hub = await (await fetch("/__hub")).json();
  document.getElementById("sessions").textContent =
    hub.sessions.map(s => `#${s.id} ${s.open ? "connected" : "gone"}`).join("\\n") || "none";
  document.getElementById("frames").textContent = hub.frames.slice(-50).map(
    f => `#${f.session} ${f.direction === "in" ? "<-" : "->"} ${f.kind} ${f.data}`).join("\\n");
}
document.getElementById("send").onclick = async () => {
  const answer = await fetch("/__hub/send", {method: "POST",
    body: JSON.stringify({text: document.getElementById("text").value})});
  document.getElementById("sent").textContent = answer.ok ? "sent" : "no runner connected";
  refresh();
};
refresh();
setInterval(refresh, 1000);
</script>
"""


def add_hub_routes(router: Router, state: ServiceState) -> None:
    hub = state.hub

    def enroll(_request: Request) -> Response:
        return json_response(200, {"token": hub.tokens.issue()})

    def status(_request: Request) -> Response:
        return json_response(200, {"connected": bool(hub.all_open())})

    def overview(request: Request) -> Response:
        since = request.query_value("since", "0")
        if not since.isdigit():
            raise BadRequest("since must be a whole number")
        return json_response(200, {"sessions": hub.sessions(), "frames": hub.frames(int(since))})

    def body_object(request: Request) -> dict:
        value = request.json_body() if request.body else {}
        if not isinstance(value, dict):
            raise BadRequest("the body is a JSON object")
        return value

    def target(value: dict):
        number = value.get("session")
        if number is not None and not isinstance(number, int):
            raise BadRequest("session is a number")
        return hub.open_session(number)

    def send(request: Request) -> Response:
        value = body_object(request)
        if "request" in value:
            text = json.dumps(value["request"], separators=(",", ":"))
        elif isinstance(value.get("text"), str):
            text = value["text"]
        else:
            raise BadRequest("give `text` (a string) or `request` (any JSON)")
        session = target(value)
        if session is None:
            return error_response(409, "no runner connected")
        session.send_text(text)
        return json_response(200, {"session": session.number, "text": text})

    def ping(request: Request) -> Response:
        value = body_object(request)
        session = target(value)
        if session is None:
            return error_response(409, "no runner connected")
        session.send_ping(str(value.get("payload", "")))
        return json_response(200, {"session": session.number})

    def close(_request: Request) -> Response:
        sessions = hub.all_open()
        for session in sessions:
            session.close()
        return json_response(200, {"closed": [session.number for session in sessions]})

    def add_token(request: Request) -> Response:
        token = body_object(request).get("token")
        if not isinstance(token, str):
            raise BadRequest("token is a string")
        hub.tokens.add(token)
        return Response(204)

    def console(_request: Request) -> Response:
        return Response(200, CONSOLE_PAGE.encode("utf-8"),
                        [("Content-Type", "text/html; charset=utf-8")])

    router.add("/_api/runner/enroll", enroll, methods=("POST",))
    router.add("/_api/runner/status", status, methods=("GET",))
    router.add("/__hub", overview, methods=("GET",))
    router.add("/__hub/send", send, methods=("POST",))
    router.add("/__hub/ping", ping, methods=("POST",))
    router.add("/__hub/close", close, methods=("POST",))
    router.add("/__hub/tokens", add_token, methods=("POST",))
    router.add("/__hub/console", console, methods=("GET",))
