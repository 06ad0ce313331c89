"""The console below /__: what tests and developers use to see what the service received and to
drive the demo page. It is not part of the service contract and is never under /_api."""

from __future__ import annotations

from routing import BadRequest, Request, Response, Router, error_response, json_response
from store import ServiceState


def add_console_routes(router: Router, state: ServiceState) -> None:
    def records(request: Request) -> Response:
        return json_response(200, state.journal.entries(request.query_value("path_prefix")))

    def queue_action(request: Request) -> Response:
        action = request.json_body()
        if not isinstance(action, dict):
            raise BadRequest("an action is a JSON object")
        return json_response(200, state.actions.push(action))

    def pending_actions(_request: Request) -> Response:
        return json_response(200, state.actions.pending())

    def actions(request: Request) -> Response:
        return queue_action(request) if request.method == "POST" else pending_actions(request)

    def reports(_request: Request) -> Response:
        return json_response(200, state.reports.all())

    router.add("/__records", records, methods=("GET",))
    router.add("/__actions", actions, methods=("GET", "POST"))
    router.add("/__reports", reports, methods=("GET",))
    router.add("/__", lambda _request: error_response(404, "not found"), prefix=True)
