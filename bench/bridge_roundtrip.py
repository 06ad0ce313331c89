"""Round trip of the invoke channel, measured from page script in the real program's app view.

Three figures, each over 1,000 sequential calls awaited one after the other:
- `runner_status` through `__PELMOR_SHELL__.core.invoke`: a trivial command, the whole road
  (the page's script, WebKit's message to the program, the key and access checks, the command
  table, the argument check, the command, the reply);
- an unknown command name through the same call: the same road without the command's own work;
- the floor: a bare `window.webkit.messageHandlers.pelmor.postMessage({})`, which the program
  refuses at once for its missing key. The shell has no message handler that answers without
  checking anything, so this is the nearest thing to WebKit's own round trip with a reply;
- beside it, a message of the same shape as a real call (key, command and arguments fields)
  with a wrong key, refused at the same point: what carrying a call's data through WebKit adds
  to the floor before the program does any work.

WebKit gives page script a clock of 1 ms steps, so the calls are timed in batches: 20 batches
of 50 calls per figure, the kinds taking turns batch by batch so that a slow moment hurts them
alike. The figure is the median of the 20 per-call batch means; the mean over all 1,000 calls
is printed beside it. The ratios say how far the command's road is above each floor (the goal
is at most 1.5 over the bare floor). Nothing here fails on a time; on a shared machine run it
more than once.

Run it with bench/bridge.sh, which builds the optimised program first.
"""

import json
import statistics

from app_view import PROGRAM, program_app_view

BATCHES = 20
PER_BATCH = 50
WARM_UP = 200

TIMING = """(async (batches, perBatch, warmUp) => {
  const invoke = window.__PELMOR_SHELL__.core.invoke;
  const handler = window.webkit.messageHandlers.pelmor;
  // As long as the program's own key: 32 random bytes in hexadecimal.
  const wrongKey = "0".repeat(64);
  const kinds = {
    runner_status: () => invoke("runner_status"),
    unknown_command: () => invoke("no_such_command").catch(() => null),
    bare_post_message: () => handler.postMessage({}).catch(() => null),
    same_shape_wrong_key: () => handler.postMessage(
      { key: wrongKey, command: "runner_status", args: "{}" }).catch(() => null),
  };
  for (const call of Object.values(kinds)) {
    for (let i = 0; i < warmUp; i++) await call();
  }
  const means = Object.fromEntries(Object.keys(kinds).map((name) => [name, []]));
  for (let b = 0; b < batches; b++) {
    for (const [name, call] of Object.entries(kinds)) {
      const start = performance.now();
      for (let i = 0; i < perBatch; i++) await call();
      means[name].push((performance.now() - start) / perBatch);
    }
  }
  return means;
})"""


def main():
    with program_app_view() as (page, _):
        means = page.evaluate(f"{TIMING}({BATCHES}, {PER_BATCH}, {WARM_UP})", timeout=300)

    figures = {name: (statistics.median(values) * 1000, statistics.fmean(values) * 1000)
               for name, values in means.items()}
    calls = BATCHES * PER_BATCH
    print(f"invoke channel round trip from page script, {calls} calls each "
          f"(median of {BATCHES} batches of {PER_BATCH}; mean of all calls), microseconds:")
    for name, (median, mean) in figures.items():
        print(f"  {name:<21} median {median:8.1f}   mean {mean:8.1f}")
    for floor in ("bare_post_message", "same_shape_wrong_key"):
        for name in ("runner_status", "unknown_command"):
            ratio = figures[name][0] / figures[floor][0]
            goal = "   (goal: at most 1.5)" if floor == "bare_post_message" else ""
            print(f"ratio {name} / {floor} (median): {ratio:.2f}{goal}")
    print(json.dumps({"program": str(PROGRAM), "medians_us": {k: round(v[0], 1)
                                                               for k, v in figures.items()}}))


if __name__ == "__main__":
    main()
