"""Start-up of the program next to a bare GTK window with one web view showing the same page.

Launches run in turns under one Xvfb screen against the local service, each with a fresh home
folder, fresh XDG folders and its own session bus:

- "pelmor": the program as a user starts it; the demo page loads in its app view;
- "bare": bench/bare_webview, one window with one web view, loading the same page;
- "splash": the program again, with its web URL pointing at a loopback port that takes the
  connection and never answers, so that the splash stays up. Against the quick local service
  the app view is often ready before the splash has painted, and the hand-over then closes
  the splash unseen; its first paint can only be timed while the app view waits;
- "bare-splash": the bare window showing the splash page from the source tree, which tells
  what the page costs by itself from what the program adds around it.

Everything is observed from outside the programs:

- first paint: bench/screen_probe grabs small boxes of the X screen every few milliseconds and
  notes the first grab that shows the pages' orange: in the middle of the window for the splash
  (its mark, which the program draws itself until the splash page has painted, or the glow of
  the page's animated background, whichever is first), or the demo page's logo in its sidebar;
- load finished: the demo page reports its own navigation timing (performance.timeOrigin plus
  loadEventEnd, wall clock) to the local service; the load event's end is the moment WebKit
  reports the main frame's load as finished;
- memory: VmRSS from /proc of the UI process, and summed over it and its WebKit children, a
  fixed time after the page loaded.

Times count from just before the process is spawned. Run it through bench/startup.sh.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import screens  # noqa: E402
from harness import (LocalService, SessionBus, XServer, sealed_env, stop_process,  # noqa: E402
                     wait_until)

PROGRAM, BARE, SPLASH, BARE_SPLASH = "pelmor", "bare", "splash", "bare-splash"
KINDS = (PROGRAM, BARE, SPLASH, BARE_SPLASH)
SPLASH_PAGE = ROOT / "src" / "app" / "pages" / "splash.html"
TARGET_RATIO = 1.2
PROBE_TIMEOUT_MS = 30000
# Without a GPU, WebKit's default renderer draws through software OpenGL, whose start-up costs
# each web process hundreds of milliseconds that a desktop with a GPU does not pay; the
# shared-memory renderer is the closer stand-in. Both programs always get the same one.
RENDERERS = {"shared-memory": {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}, "webkit-default": {}}


def box_argument(name, box, min_pixels):
    x0, y0, x1, y1 = box
    return f"{name}:{x0},{y0},{x1},{y1}:{min_pixels}"


# The same boxes and amounts the end-to-end tests judge their screenshots by.
SPLASH_MARK = box_argument("splash", screens.CENTRE_MARK, 150)
APP_LOGO = box_argument("app", screens.DEMO_LOGO, 200)


@dataclass
class Launch:
    kind: str
    # Milliseconds from the spawn; None where the launch does not measure it.
    splash_on_screen: float | None = None
    app_on_screen: float | None = None
    load_finished: float | None = None
    first_contentful_paint: float | None = None
    # Between the last grab without the first mark and the first grab with it.
    paint_uncertainty: float | None = None
    ui_rss_kib: int | None = None
    total_rss_kib: int | None = None
    total_pss_kib: int | None = None
    processes: list[str] = field(default_factory=list)

    @property
    def first_paint(self):
        """The first mark on the screen: the splash's if it showed, else the page's logo."""
        seen = [t for t in (self.splash_on_screen, self.app_on_screen) if t is not None]
        return min(seen) if seen else None


class MeasureError(Exception):
    pass


# ---- processes ------------------------------------------------------------------------------


def process_table():
    """Maps every parent pid to its children's pids."""
    children = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            stat = Path(entry.path, "stat").read_text()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after it do not.
        fields = stat[stat.rfind(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    return children


def descendants(pid):
    table = process_table()
    found, stack = [], [pid]
    while stack:
        for child in table.get(stack.pop(), []):
            found.append(child)
            stack.append(child)
    return found


def proc_kib(pid, key, file="status"):
    """A "Key:  N kB" line of /proc/PID/status or smaps_rollup, or 0 when the process is gone."""
    try:
        for line in Path(f"/proc/{pid}/{file}").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def command_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def is_gone(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rfind(")") + 2:].split()[0] == "Z"


def stop_tree(process, helpers):
    """Ends the launched process, then waits for the helpers it started (the WebKit processes
    leave on their own once their parent is gone) so that none of them runs into the next
    launch; a helper that stays is killed by its pid."""
    stop_process(process)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not all(is_gone(pid) for pid in helpers):
        time.sleep(0.05)
    for pid in helpers:
        if not is_gone(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class SilentOrigin:
    """A loopback port that takes connections and never answers them."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.url = f"http://127.0.0.1:{self.socket.getsockname()[1]}"

    def close(self):
        self.socket.close()


# ---- one launch -----------------------------------------------------------------------------


class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        build = Path(args.build).resolve()
        self.program = build / "bin" / "pelmor"
        # A link in a folder without the interface files runs in remote mode, so a web URL that
        # never answers keeps the splash up (in local mode the gate would serve the page).
        self.remote_program = self.workdir / "remote" / "bin" / "pelmor"
        self.remote_program.parent.mkdir(parents=True)
        try:
            os.link(self.program, self.remote_program)
        except OSError:
            shutil.copy2(self.program, self.remote_program)
        self.bare = build / "bench" / "bare_webview"
        self.probe = build / "bench" / "screen_probe"
        for path in (self.program, self.bare, self.probe):
            if not path.exists():
                raise MeasureError(f"{path} is missing; build it with: bash scripts/build.sh bench")
        self.xserver = XServer(workdir)
        self.service = LocalService(workdir)
        try:
            self.service.start()
        except BaseException:
            self.xserver.stop()
            raise
        self.launches = 0

    def close(self):
        self.service.stop()
        self.xserver.stop()

    def fresh_env(self, folder, web_url):
        env = sealed_env(folder)
        runtime = Path(env["HOME"]) / "runtime"
        runtime.mkdir(mode=0o700)
        env.pop("ASAN_OPTIONS")
        return {
            **env,
            "XDG_RUNTIME_DIR": str(runtime),
            "DISPLAY": self.xserver.display,
            "PELMOR_WEB_URL": web_url,
            "PELMOR_API_URL": self.service.url + "/_api",
            **RENDERERS[self.args.renderer],
        }

    def launch(self, kind):
        self.launches += 1
        folder = self.workdir / f"launch-{self.launches}"
        folder.mkdir()
        silent = SilentOrigin() if kind == SPLASH else None
        env = self.fresh_env(folder, silent.url if silent else self.service.url)
        bus = SessionBus(env)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        try:
            return self.measure(kind, env)
        finally:
            bus.stop()
            if silent:
                silent.close()
            shutil.rmtree(folder, ignore_errors=True)

    def measure(self, kind, env):
        # The probe stops once its last box appears; in a normal start the splash is
        # watched on the way, whether it ever shows or not.
        boxes = {PROGRAM: [SPLASH_MARK, APP_LOGO], BARE: [APP_LOGO], SPLASH: [SPLASH_MARK],
                 BARE_SPLASH: [SPLASH_MARK]}[kind]
        command = {PROGRAM: [str(self.program)],
                   BARE: [str(self.bare), self.service.url + "/dashboard"],
                   SPLASH: [str(self.remote_program)],
                   BARE_SPLASH: [str(self.bare), SPLASH_PAGE.as_uri()]}[kind]
        reports_before = len(self.service.reports())
        probe = subprocess.Popen([str(self.probe), str(PROBE_TIMEOUT_MS), *boxes],
                                 env={"DISPLAY": env["DISPLAY"]}, stdout=subprocess.PIPE,
                                 text=True)
        stderr_path = self.workdir / f"launch-{self.launches}-{kind}.stderr"
        process, helpers = None, []
        try:
            if probe.stdout.readline().strip() != "ready":
                raise MeasureError("the screen probe did not start")
            with open(stderr_path, "w") as log:
                started = time.time()
                process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                           stderr=log)
            start_ms = started * 1000
            seen, uncertainty = {}, {}
            for line in probe.stdout:
                name, seen_us, missed_us = line.split()
                if seen_us == "-":
                    continue
                if missed_us == "0":
                    raise MeasureError(f"{kind}: the {name} mark was on the screen before launch")
                seen[name] = int(seen_us) / 1000 - start_ms
                uncertainty[name] = (int(seen_us) - int(missed_us)) / 1000
            probe.wait()
            last = boxes[-1].split(":")[0]
            if last not in seen:
                raise MeasureError(f"{kind}: the {last} mark never appeared on the screen")
            launch = Launch(kind=kind, splash_on_screen=seen.get("splash"),
                            app_on_screen=seen.get("app"),
                            paint_uncertainty=uncertainty[min(seen, key=seen.get)])
            if kind in (SPLASH, BARE_SPLASH):
                return launch

            timings = wait_until(lambda: next(
                (r for r in self.service.reports()[reports_before:] if r["kind"] == "timings"),
                None), timeout=20, interval=0.05, what=f"{kind}: the page's timings")
            if not timings.get("loadEnd"):
                raise MeasureError(f"{kind}: the page reported no load end: {timings}")
            launch.load_finished = timings["loadEnd"] - start_ms
            if timings.get("firstContentfulPaint"):
                launch.first_contentful_paint = timings["firstContentfulPaint"] - start_ms

            # Memory is read a fixed time after the load, once the program's start-up work
            # (the splash hand-over among it) is over.
            settle_until = timings["loadEnd"] / 1000 + self.args.settle
            time.sleep(max(0.0, settle_until - time.time()))
            if process.poll() is not None:
                raise MeasureError(f"{kind}: the process ended early ({process.returncode})")
            helpers = descendants(process.pid)
            everyone = [process.pid, *helpers]
            launch.ui_rss_kib = proc_kib(process.pid, "VmRSS")
            launch.total_rss_kib = sum(proc_kib(pid, "VmRSS") for pid in everyone)
            launch.total_pss_kib = sum(proc_kib(pid, "Pss", "smaps_rollup") for pid in everyone)
            launch.processes = sorted(command_name(pid) for pid in helpers)
            return launch
        except (MeasureError, AssertionError, ValueError) as error:
            tail = stderr_path.read_text(errors="replace")[-2000:] if stderr_path.exists() else ""
            raise MeasureError(f"{error}\n{kind} stderr:\n{tail}") from error
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()
            if process is not None:
                stop_tree(process, helpers or descendants(process.pid))


# ---- report ---------------------------------------------------------------------------------


def load_average():
    """The one-minute load average: other work on the machine makes every figure noisier."""
    try:
        return float(Path("/proc/loadavg").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def cell(value, width, scale=1.0, digits=0):
    return f"{value * scale:{width}.{digits}f}" if value is not None else f"{'-':>{width}}"


def print_launches(launches):
    print("launch  kind          splash    app  (±ms)   load    fcp  UI RSS  all RSS  all PSS (MiB)"
          "  WebKit processes")
    for number, l in enumerate(launches, 1):
        mib = 1 / 1024
        print(f"{number:6}  {l.kind:11} {cell(l.splash_on_screen, 7)} {cell(l.app_on_screen, 6)}"
              f" {cell(l.paint_uncertainty, 6, digits=1)} {cell(l.load_finished, 6)}"
              f" {cell(l.first_contentful_paint, 6)} {cell(l.ui_rss_kib, 7, mib, 1)}"
              f" {cell(l.total_rss_kib, 8, mib, 1)} {cell(l.total_pss_kib, 8, mib, 1)}"
              f"        {' '.join(l.processes)}")


def print_summary(launches, args, loads):
    program = [l for l in launches if l.kind == PROGRAM]
    bare = [l for l in launches if l.kind == BARE]
    splash = [l for l in launches if l.kind == SPLASH]
    bare_splash = [l for l in launches if l.kind == BARE_SPLASH]

    def row(label, unit, ours, theirs, scale=1.0, target=False):
        ours, theirs = median(ours), median(theirs)
        if ours is None or theirs is None:
            print(f"{label:44} {cell(ours, 8, scale, 1)} {cell(theirs, 8, scale, 1)}")
            return
        ratio = ours / theirs
        verdict = ""
        if target:
            verdict = ("  within the 1.2x target" if ratio <= TARGET_RATIO
                       else "  over the 1.2x target")
        print(f"{label:44} {ours * scale:8.1f} {theirs * scale:8.1f} {ratio:7.2f}x  {unit}{verdict}")

    bare_paint = [l.app_on_screen for l in bare]
    print()
    print(f"Medians of {len(bare)} launches of each kind, renderer {args.renderer}"
          " (pelmor: build-bench/bin/pelmor; bare: one GTK window with one web view)")
    print(f"{'':44} {'pelmor':>8} {'bare':>8} {'ratio':>8}")
    row("first paint: splash / page logo", "ms",
        [l.splash_on_screen for l in splash], bare_paint, target=True)
    row("app view load finished", "ms", [l.load_finished for l in program],
        [l.load_finished for l in bare], target=True)
    row("splash's first frame, pelmor / bare page", "ms",
        [l.splash_on_screen for l in splash], [l.splash_on_screen for l in bare_splash])
    row("first mark on screen in a normal start", "ms", [l.first_paint for l in program],
        bare_paint)
    row("page logo on screen", "ms", [l.app_on_screen for l in program], bare_paint)
    row("page's first contentful paint", "ms", [l.first_contentful_paint for l in program],
        [l.first_contentful_paint for l in bare])
    row("UI process VmRSS", "MiB", [l.ui_rss_kib for l in program],
        [l.ui_rss_kib for l in bare], 1 / 1024)
    row("with its WebKit processes, VmRSS summed", "MiB", [l.total_rss_kib for l in program],
        [l.total_rss_kib for l in bare], 1 / 1024)
    row("with its WebKit processes, Pss summed", "MiB", [l.total_pss_kib for l in program],
        [l.total_pss_kib for l in bare], 1 / 1024)
    shown = [l.app_on_screen - l.splash_on_screen for l in program
             if l.splash_on_screen is not None]
    print(f"The splash reached the screen in {len(shown)} of {len(program)} normal starts"
          + (f", for {cell(median(shown), 0)} ms (median) before the page logo replaced it."
             if shown else "."))
    resolution = median([l.paint_uncertainty for l in launches])
    print()
    print("Method and resolution:")
    print("- times count from just before the process is spawned (wall clock); launches take"
          " turns (pelmor, bare, splash, bare-splash), each with a fresh HOME, XDG folders and"
          " session bus on one Xvfb screen;")
    print("- first paint: the first screen grab that shows the pages' orange, the splash's in the"
          " middle of the window (its mark or its background's glow) or the demo page's logo in"
          " its sidebar; the paint lies between the last grab without it and that grab, median"
          f" gap {resolution:.1f} ms;")
    print("- pelmor draws the splash's mark itself from the window's first frame until the"
          " splash page paints, so its splash times are those of its window, not of the page;")
    print("- the splash's first paint is timed in launches whose web URL never answers: in a"
          " normal start the app view is often ready before the splash has painted, and the"
          " hand-over closes it unseen (a splash that reached the screen stays at least 150 ms);")
    print("- load finished: the page's own loadEventEnd (performance.timeOrigin + navigation"
          " timing) reported to the local service, about 1 ms resolution; first contentful paint"
          " likewise, where WebKit records it;")
    print("- page logo on screen: pelmor shows its app view after the splash hand-over;")
    print(f"- memory: read from /proc {args.settle:.1f} s after the load finished; summed VmRSS"
          " counts shared pages once per process, Pss splits them between processes;")
    print(f"- renderer {args.renderer}: "
          + ("WEBKIT_DISABLE_DMABUF_RENDERER=1 for both programs, since without a GPU WebKit's"
             " default draws through software OpenGL;" if args.renderer == "shared-memory"
             else "WebKit's own choice, software OpenGL on a screen without a GPU;"))
    print(f"- {args.warmup} unmeasured round(s) first, so that no launch pays alone for a cold"
          " disk cache. Times never fail the run;")
    before, after = (cell(load, 0, digits=2) for load in loads)
    print(f"- the machine's load average was {before} before and {after} after, on"
          f" {os.cpu_count()} processors; other work there widens the spread of every figure.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build-bench"),
                        help="the optimised build tree (default: build-bench)")
    parser.add_argument("--runs", type=int, default=10, help="measured launches of each kind")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured rounds first")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds after the load finished at which memory is read")
    parser.add_argument("--renderer", choices=sorted(RENDERERS), default="shared-memory",
                        help="WebKit renderer of both programs (default: shared-memory)")
    args = parser.parse_args()
    if args.runs < 1 or args.warmup < 0 or args.settle < 0:
        parser.error("--runs must be at least 1, --warmup and --settle not negative")

    workdir = Path(tempfile.mkdtemp(prefix="pelmor-startup-bench-"))
    bench = None
    try:
        loads = [load_average()]
        bench = Bench(args, workdir)
        for _ in range(args.warmup):
            for kind in KINDS:
                bench.launch(kind)
        launches = [bench.launch(kind) for _ in range(args.runs) for kind in KINDS]
        loads.append(load_average())
        print_launches(launches)
        print_summary(launches, args, loads)
        return 0
    except MeasureError as error:
        print(f"startup bench: {error}", file=sys.stderr)
        return 1
    finally:
        if bench is not None:
            bench.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
