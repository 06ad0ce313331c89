"""The built program under a private X server and session bus against the local service, with
its app view reachable through WebKit's remote inspector: what the benchmarks that time page
script need."""

import contextlib
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import PROGRAM, LocalService, SessionBus, XServer, sealed_env, wait_until  # noqa: E402
from remote_debug import Inspector, free_port  # noqa: E402


@contextlib.contextmanager
def program_app_view(prepare=None):
    """Yields (page, prepared): the app view once the demo page has loaded, and what
    `prepare(env, workdir)` returned. `prepare` runs once the bus is up, before the program
    starts; the `stop()` of what it returns runs at the end."""
    workdir = Path(tempfile.mkdtemp(prefix="pelmor-bench-"))
    stops = []
    try:
        env = sealed_env(workdir)
        xserver = XServer(workdir)
        stops.append(xserver.stop)
        env["DISPLAY"] = xserver.display
        bus = SessionBus(env)
        stops.append(bus.stop)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        prepared = prepare(env, workdir) if prepare else None
        if prepared is not None:
            stops.append(prepared.stop)
        service = LocalService(workdir)
        service.start()
        stops.append(service.stop)
        inspector = Inspector(free_port())
        env.update(PELMOR_WEB_URL=service.url, PELMOR_API_URL=service.url + "/_api",
                   WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{inspector.port}")
        with open(workdir / "pelmor.stderr", "w") as log:
            program = subprocess.Popen([str(PROGRAM)], env=env, stdout=subprocess.DEVNULL,
                                       stderr=log)
        stops.append(lambda: (program.terminate(), program.wait(timeout=10)))
        loaded = wait_until(
            lambda: next((r for r in service.reports() if r["kind"] == "loaded"), None),
            what="the demo page to load")
        # In local mode the page comes from the gate, in remote mode from the service: the
        # view is found by the address the page itself reported.
        origin = "{0.scheme}://{0.netloc}/".format(urllib.parse.urlsplit(loaded["href"]))
        page = inspector.view(lambda url: url.startswith(origin))
        stops.append(page.close)
        yield page, prepared
    finally:
        for stop in reversed(stops):
            stop()
        shutil.rmtree(workdir, ignore_errors=True)
