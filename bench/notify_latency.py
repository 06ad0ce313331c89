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
import statistics

from app_view import PROGRAM, program_app_view
from harness import NotificationServer, wait_until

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


def all_received(server):
    """When each notification reached the server, by title, once all of them have."""
    received = {r["summary"]: r["wall"] for r in server.notifications()}
    return received if all(f"n{i}" in received for i in range(COUNT)) else None


def main():
    with program_app_view(NotificationServer) as (page, server):
        sent = page.evaluate(f"{TIMING}({COUNT})", timeout=300)
        received = wait_until(lambda: all_received(server),
                              what="every notification at the server")

    latencies = [received[f"n{i}"] * 1000 - sent[i] for i in range(COUNT)]
    median = statistics.median(latencies)
    print(f"notify_os in page script to the notification server, {COUNT} notifications, ms:")
    print(f"  median {median:6.2f}   p90 {statistics.quantiles(latencies, n=10)[-1]:6.2f}   "
          f"max {max(latencies):6.2f}   (target: median under 20)")
    print(json.dumps({"program": str(PROGRAM), "median_ms": round(median, 2)}))


if __name__ == "__main__":
    main()
