"""Browser sign-in with the real program under Xvfb: the browser returns the one-time token to
the program's loopback listener or through a pelmor:// link, given by the desktop's own openers
(xdg-open, gio open) to the running program or to one they start, and the session is claimed."""

import json
import os
import re
import signal
import subprocess
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import DesktopTestCase, find_tool, stop_process, wait_until

XDG_OPEN = find_tool("xdg-open")
GIO = find_tool("gio")
CLAIM = "/_api/auth/desktop/claim?token="


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class SignInTest(DesktopTestCase):
    def mint(self, **claim_answer):
        """A new one-time token from the service; `claim_answer` says how its claim answers."""
        request = urllib.request.Request(self.service.url + "/__auth/tokens",
                                         data=json.dumps(claim_answer).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=5) as minted:
            return json.loads(minted.read())["token"]

    def start(self, mode):
        """Launches the program and returns the port of its sign-in listener, which its page
        reads from the user agent."""
        earlier = len(self.service.reports())
        self.launch(mode=mode)
        loaded = self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load",
                                      skip=earlier)
        self.page_origin = "{0.scheme}://{0.netloc}".format(urllib.parse.urlsplit(loaded["href"]))
        return int(re.search(r"\(loopback (\d+); linux\)", loaded["userAgent"]).group(1))

    def claims(self, token):
        return [r for r in self.service.records() if r["path"] == CLAIM + token]

    def signed_in_dashboard(self, token, after_reports):
        """Waits for the token's claim and for the dashboard the page loads after it. A busy
        machine may take its time starting the program and loading the page."""
        wait_until(lambda: self.claims(token), timeout=60, what="the claim")
        return self.wait_for_report(
            lambda r: r["kind"] == "loaded" and urllib.parse.urlsplit(r["href"]).path ==
            "/dashboard", "the dashboard after the claim", skip=after_reports, timeout=60)

    def open_link(self, opener, link, **popen):
        command = [XDG_OPEN, link] if opener == "xdg-open" else [GIO, "open", link]
        log = open(self.workdir / "opener.log", "a")
        self.addCleanup(log.close)
        return subprocess.Popen(command, env=self.env, stdout=log, stderr=log, **popen)

    def jar(self):
        path = self.data_folder / "session-cookies.json"
        return path.read_text() if path.exists() else ""

    def test_the_browser_hands_the_token_to_the_listener_and_the_session_is_claimed(self):
        port = self.start("local")
        earlier = len(self.service.reports())
        # The demo page's button sends the user to the service's sign-in page in the browser.
        self.service.push_action({"id": "sign-in", "type": "click-button",
                                  "text": "Sign in with your browser"})
        page = wait_until(lambda: [u for u in self.opener.opened() if "/auth/desktop-" in u],
                          what="the sign-in page in the browser")[0]
        self.assertEqual(page, f"{self.service.url}/auth/desktop-google?port={port}")

        # The browser's part: the page's form, then the redirect to the listener.
        opener = urllib.request.build_opener(NoRedirect)
        with opener.open(page, timeout=5) as shown:
            self.assertIn(f"value={port}".encode(), shown.read())
        finish = urllib.request.Request(self.service.url + "/auth/desktop/finish",
                                        data=f"port={port}".encode(), method="POST")
        with self.assertRaises(urllib.error.HTTPError) as redirected:
            opener.open(finish, timeout=5)
        back = redirected.exception.headers["Location"]
        self.assertRegex(back, rf"^http://127\.0\.0\.1:{port}/ok\?token=[0-9a-f]{{32}}$")
        with urllib.request.urlopen(back, timeout=10) as done:
            self.assertEqual(done.status, 200)
            self.assertIn(b"Signed in. You can close this tab and return to Pelmor.", done.read())

        token = back[-32:]
        self.signed_in_dashboard(token, earlier)

        # A page may also ask for a sign-in page through pelmor://open; nothing else opens so.
        # The page takes its actions in order, so the refused one has been tried by the time
        # the sign-in page opens.
        for target in ("https://example.com/", f"{self.service.url}/auth/desktop-oauth"):
            self.service.push_action({"type": "navigate", "url": "pelmor://open?url=" +
                                      urllib.parse.quote(target, safe="")})
        wait_until(lambda: f"{self.service.url}/auth/desktop-oauth" in self.opener.opened(),
                   what="the pelmor://open sign-in page in the browser")
        self.assertNotIn("https://example.com/", self.opener.opened())
        self.assertIn('"pelmor_session"', self.jar())
        self.assertEqual(len(self.claims(token)), 1)
        self.assertNotIn(token, self.stderr(), "a token never reaches the log")

    def test_a_refused_or_unanswered_claim_shows_the_sign_in_error_on_the_gate(self):
        port = self.start("local")
        # The service holds this claim's answer past the program's 15-second limit.
        for case, token, at_least in (("refused", "0123456789abcdef" * 2, 0),
                                      ("unanswered", self.mint(holdSeconds=30), 14.5)):
            with self.subTest(case=case):
                earlier = len(self.service.reports())
                sent = time.monotonic()
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/ok?token={token}",
                                            timeout=10) as done:
                    self.assertEqual(done.status, 200)
                shown = self.wait_for_report(
                    lambda r: r["kind"] == "loaded" and "/auth/" in r["href"],
                    "the sign-in error", skip=earlier, timeout=40)
                self.assertGreaterEqual(time.monotonic() - sent, at_least)
                self.assertEqual(shown["href"], self.page_origin + "/auth/signin?error=desktop")
                self.assertEqual(len(self.claims(token)), 1)
        self.assertNotIn('"pelmor_session"', self.jar())

    @unittest.skipUnless(XDG_OPEN and GIO, "needs xdg-open and gio")
    def test_links_from_the_desktops_openers_reach_the_running_program(self):
        self.start("local")
        for opener in ("xdg-open", "gio"):
            with self.subTest(opener=opener):
                earlier = len(self.service.reports())
                token = self.mint()
                handing = self.open_link(opener, f"pelmor://signin?token={token}")
                self.assertEqual(handing.wait(timeout=30), 0)
                self.signed_in_dashboard(token, earlier)
                # The link is claimed once: a token is good for one claim, and a second one's
                # refusal would have sent the view to the sign-in error.
                self.assertEqual(len(self.claims(token)), 1)
                self.assertIn('"pelmor_session"', self.jar())

        # A link without a token is handed over and does nothing.
        before = len(self.service.records())
        self.assertEqual(self.open_link("xdg-open", "pelmor://signin").wait(timeout=30), 0)
        # The running program had the link when the second launch ended; a claim it started
        # would reach the service within moments.
        time.sleep(2)
        self.assertIsNone(self.program.poll(), "the running program carries on")
        self.assertFalse([r for r in self.service.records()[before:]
                          if r["path"].startswith("/_api/auth/")])
        self.assertNotIn("pelmor panic", self.stderr())

    @unittest.skipUnless(XDG_OPEN, "needs xdg-open")
    def test_a_link_starts_the_program_when_it_is_not_running_and_is_not_lost(self):
        # A first run registers the program as the scheme's handler.
        self.start("local")
        stop_process(self.program)
        self.assertIn("com.pelmor.app.desktop", subprocess.run(
            ["xdg-mime", "query", "default", "x-scheme-handler/pelmor"], env=self.env,
            capture_output=True, text=True).stdout)

        earlier = len(self.service.reports())
        token = self.mint()
        # The generic xdg-open waits for the program it starts: it runs in a session of its own,
        # which the test ends afterwards.
        started = self.open_link("xdg-open", f"pelmor://signin?token={token}",
                                 start_new_session=True)
        self.addCleanup(self.end_session, started)
        self.signed_in_dashboard(token, earlier)
        self.assertEqual(len(self.claims(token)), 1)
        self.assertIn('"pelmor_session"', self.jar())

    def end_session(self, process):
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    @unittest.skipUnless(XDG_OPEN, "needs xdg-open")
    def test_without_the_gate_the_app_view_claims_the_session_itself(self):
        self.start("remote")
        earlier = len(self.service.reports())
        token = self.mint()
        self.assertEqual(self.open_link("xdg-open", f"pelmor://x/y?token={token}").wait(timeout=30),
                         0)
        loaded = self.signed_in_dashboard(token, earlier)
        self.assertEqual(loaded["href"], self.service.url + "/dashboard")
        claim = self.claims(token)[0]
        agent = next(v for k, v in claim["headers"] if k.lower() == "user-agent")
        self.assertIn("PelmorDesktop/0.0.15", agent, "the app view itself made the claim")
        # The web view's own cookie store now holds the session.
        self.service.push_action({"id": "session", "type": "fetch", "path": "/_api/session"})
        session = self.wait_for_report(lambda r: r.get("id") == "session", "the session")
        self.assertEqual(session["result"]["status"], 200)
        self.assertFalse(self.jar(), "remote mode keeps no cookie file")


if __name__ == "__main__":
    unittest.main()
