"""Time from a `notify_os` call in page script to the desktop's notification server receiving
the notification, in the real program's app view with a recording notification server on a
private session bus.

100 forced notifications (forced: neither the window's focus nor the 4-second throttle holds
them back), one every 50 ms. The page notes the wall clock just before each call
(`performance.timeOrigin + performance.now()`, which WebKit gives in 1 ms steps); the server
notes its wall clock when the call reaches it. The figure is the median of the 100 differences
(target: under 20 ms). Nothing here fails on a time.

Run it with bench/notify.sh, which builds the optimised program first.
"""

import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import (PROGRAM, LocalService, NotificationServer, SessionBus, XServer,  # noqa: E402
                     sealed_env, wait_until)
from remote_debug import Inspector, free_port  # noqa: E402

COUNT = 100

TIMING = """(async (count) => {
  const invoke = window.__PELMOR_SHELL__.core.invoke;
  const sent = [];
  for (let i = 0; i < count; i++) {
    sent.push(performance.timeOrigin + performance.now());
    await invoke("notify_os", { title: "n" + i, body: "b", force: true });
    await new Promise((done) => setTimeout(done, 50));
  }
  return sent;
})"""


def main():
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
        server = NotificationServer(env, workdir)
        stops.append(server.stop)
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
        origin = "{0.scheme}://{0.netloc}/".format(urllib.parse.urlsplit(loaded["href"]))
        page = inspector.view(lambda url: url.startswith(origin))
        stops.append(page.close)
        sent = page.evaluate(f"{TIMING}({COUNT})", timeout=300)
        received = wait_until(
            lambda: (lambda n: n if len(n) >= COUNT else None)(
                {r["summary"]: r["wall"] for r in server.notifications()
                 if r["summary"].startswith("n")}),
            what="every notification at the server")
    finally:
        for stop in reversed(stops):
            stop()
        shutil.rmtree(workdir, ignore_errors=True)

    latencies = [received[f"n{i}"] * 1000 - sent[i] for i in range(COUNT)]
    median = statistics.median(latencies)
    print(f"notify_os in page script to the notification server, {COUNT} notifications, ms:")
    print(f"  median {median:6.2f}   p90 {statistics.quantiles(latencies, n=10)[-1]:6.2f}   "
          f"max {max(latencies):6.2f}   (target: median under 20)")
    print(json.dumps({"program": str(PROGRAM), "median_ms": round(median, 2)}))


if __name__ == "__main__":
    main()
