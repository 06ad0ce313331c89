#!/usr/bin/env python3
"""The local service: a loopback stand-in for the hosted Pelmor service.

    python3 tools/local_service/server.py [--port N] [--port-file F] [--records F]

It serves the demo web application, the /_api endpoints the desktop program calls, and a small
console under /__ for tests and developers. See README.md beside this file.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import ssl
import sys
import tempfile
import threading
from http.server import ThreadingHTTPServer
from pathlib import Path
from typing import Optional, TextIO

from api_routes import add_api_fallback, add_api_routes
from auth_routes import add_auth_routes
from console_routes import add_console_routes
from engine_routes import add_engine_routes
from handler import ServiceRequestHandler
from hub_routes import add_hub_routes
from release_routes import add_release_routes
from routing import Router
from store import ServiceState
from uploads import UploadBook, add_upload_console_routes, tls_context, upload_router
from webapp_routes import add_webapp_routes

WEBAPP_DIR = Path(__file__).resolve().parent / "webapp"
HOST = "127.0.0.1"


class ServiceHTTPServer(ThreadingHTTPServer):
    # Connection threads never keep the process alive, and the port can be bound again at once
    # after a stop even while old connections linger in TIME_WAIT.
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, port: int, router: Router, state: ServiceState) -> None:
        self.router = router
        self.state = state
        super().__init__((HOST, port), ServiceRequestHandler)


class UploadHTTPServer(ServiceHTTPServer):
    """The https endpoint for uploads, on a port of its own. The TLS handshake happens on the
    connection's own thread, at its first read, so a slow client holds up nobody else."""

    def __init__(self, router: Router, state: ServiceState, context: ssl.SSLContext) -> None:
        super().__init__(0, router, state)
        self.socket = context.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)

    def handle_error(self, request, client_address) -> None:
        # A client that does not trust the certificate ends the handshake: its answer, not a
        # fault of the service.
        if isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            return
        super().handle_error(request, client_address)


def build_router(state: ServiceState, webapp_dir: Path = WEBAPP_DIR,
                 uploads: Optional[UploadBook] = None,
                 releases_dir: Optional[Path] = None) -> Router:
    # Order matters: the first route whose path matches decides, so specific routes come before
    # the catch-alls and the web application's page fallback comes last.
    router = Router()
    add_auth_routes(router, state)
    add_hub_routes(router, state)
    add_upload_console_routes(router, uploads or UploadBook())
    add_engine_routes(router, state)
    add_console_routes(router, state)
    add_release_routes(router, releases_dir)
    add_api_routes(router, state)
    add_api_fallback(router)
    add_webapp_routes(router, webapp_dir)
    return router


class LocalService:
    """One running service: listens on 127.0.0.1 and serves on a background thread."""

    def __init__(self, port: int = 0, records_file: Optional[TextIO] = None,
                 tokens_file: Optional[Path] = None, tls_dir: Optional[Path] = None,
                 releases_dir: Optional[Path] = None) -> None:
        self.state = ServiceState(records_file, tokens_file)
        self.uploads = UploadBook()
        self._server = ServiceHTTPServer(port, build_router(self.state, uploads=self.uploads,
                                                      releases_dir=releases_dir),
                                         self.state)
        servers = [self._server]
        if tls_dir is not None:
            upload_server = UploadHTTPServer(upload_router(self.uploads), self.state,
                                             tls_context(tls_dir))
            self.uploads.base_url = f"https://{HOST}:{upload_server.server_address[1]}"
            servers.append(upload_server)
        self._servers = servers
        # A short poll interval keeps a stop quick; the idle cost is ten wake-ups a second.
        self._threads = [threading.Thread(target=server.serve_forever, args=(0.1,),
                                          name="local-service", daemon=True)
                         for server in servers]

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://{HOST}:{self.port}"

    def start(self) -> None:
        for thread in self._threads:
            thread.start()

    def stop(self) -> None:
        # Hub sessions outlive their HTTP request; a stopped service leaves none behind.
        self.state.hub.drop_all()
        for server, thread in zip(self._servers, self._threads):
            server.shutdown()
            server.server_close()
            thread.join()


def write_whole(path: Path, text: str) -> None:
    """Writes through a temporary file in the same folder and a rename, so that a reader never
    sees half a file."""
    path = path.resolve()
    descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        with os.fdopen(descriptor, "w") as file:
            file.write(text)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def parse_arguments(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Loopback stand-in for the hosted Pelmor service.")
    parser.add_argument("--port", type=int, default=0,
                        help="port on 127.0.0.1 to listen on; 0 (the default) picks a free one")
    parser.add_argument("--port-file", type=Path,
                        help="file that receives the chosen port once the service listens")
    parser.add_argument("--records", type=Path,
                        help="file to which every request received is appended as a JSON line")
    parser.add_argument("--tokens", type=Path,
                        help="file that keeps the runner tokens the hub accepts across restarts")
    parser.add_argument("--tls-dir", type=Path,
                        help="folder for a throw-away certificate authority; with it the service "
                             "also serves upload URLs over https")
    parser.add_argument("--releases", type=Path,
                        help="folder of self-update releases (tools/release/make_release.py)")
    arguments = parser.parse_args(argv)
    if not 0 <= arguments.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    return arguments


def main(argv: Optional[list[str]] = None) -> int:
    arguments = parse_arguments(argv)

    # The signals are taken by sigwait below; blocking them before any thread starts makes
    # every thread inherit the mask, so none of them is stopped half-way by the default action.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)

    records_file = None
    if arguments.records is not None:
        try:
            records_file = open(arguments.records, "a", encoding="utf-8")
        except OSError as error:
            print(f"local service: cannot open the records file: {error}", file=sys.stderr,
                  flush=True)
            return 1
    try:
        service = LocalService(arguments.port, records_file, arguments.tokens, arguments.tls_dir,
                               arguments.releases)
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"local service: cannot start on {HOST}:{arguments.port}: {error}",
              file=sys.stderr, flush=True)
        return 1

    service.start()
    try:
        if arguments.port_file is not None:
            write_whole(arguments.port_file, f"{service.port}\n")
        print(f"local service: {service.url}", flush=True)
        if service.uploads.base_url is not None:
            print(f"local service uploads: {service.uploads.base_url} (trust "
                  f"{arguments.tls_dir.resolve() / 'ca.pem'} through SSL_CERT_FILE)", flush=True)
        signal.sigwait(stop_signals)
    except OSError as error:
        print(f"local service: cannot write the port file: {error}", file=sys.stderr, flush=True)
        return 1
    finally:
        service.stop()
        if records_file is not None:
            records_file.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
