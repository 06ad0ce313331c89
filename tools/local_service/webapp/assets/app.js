// The demo web application of the local service. It shows what the desktop program gives a page
// (the bridge object, the page events) and lets tests drive the page: it polls the service for
// queued actions, performs them and reports every outcome back, so a test can see what happened
// inside the web view without reaching into it.
//
// Every call to the service uses a relative "/_api/..." URL, so the page works both when this
// service serves it and when another loopback origin (the program's own gate) serves the same
// files and forwards /_api.
(function () {
  "use strict";

  const PAGE_EVENTS = [
    "pelmor:open-command-palette",
    "pelmor:close-command-palette",
    "pelmor:toggle-sidebar-collapsed",
    "pelmor:new-chat",
    "pelmor:focus-composer",
    "pelmor:desktop-update",
  ];
  const POLL_MS = 150;
  // After a failed poll (the service is down) the page asks less often until it answers again.
  const POLL_AFTER_ERROR_MS = 1000;
  // After an action that may unload the page, the next poll waits; if the page does unload, the
  // timer dies with it and no queued action is taken by a page that is going away.
  const POLL_AFTER_LEAVING_MS = 1000;
  const ACTIVITY_LIMIT = 40;
  // How long the timings report waits after the load for the first contentful paint.
  const PAINT_WAIT_MS = 1000;

  function desktop() {
    return window.__PELMOR_DESKTOP__ || null;
  }

  // The desktop's commands reject with the user's sentence as a plain string; other failures are
  // Error objects. Either way the text is passed on exactly.
  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function toJson(value) {
    try {
      return JSON.stringify(value);
    } catch (error) {
      // A value that JSON cannot hold (a cycle) is still worth reporting as text.
      return JSON.stringify({ kind: value.kind, unserializable: String(error) });
    }
  }

  // A lost report must never break the page; the test waiting for it will say what is missing.
  function report(value) {
    return fetch("/_api/demo/report", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: toJson(value),
    }).then(
      () => undefined,
      () => undefined
    );
  }

  // ---- a small view layer -----------------------------------------------------------------

  function el(tag, props, children) {
    const node = document.createElement(tag);
    Object.entries(props || {}).forEach(([key, value]) => {
      if (key === "class") node.className = value;
      else if (key === "text") node.textContent = value;
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value);
    });
    (children || []).forEach((child) => node.append(child));
    return node;
  }

  const view = {};

  function setFact(name, text, tone) {
    const cell = view.facts[name];
    cell.textContent = text;
    cell.className = tone || "";
  }

  function setStatus(text, tone) {
    view.status.textContent = text;
    view.status.className = "status " + (tone || "");
  }

  function addActivity(text) {
    if (view.activityEmpty) {
      view.activityEmpty.remove();
      view.activityEmpty = null;
    }
    const time = new Date().toLocaleTimeString();
    view.activity.prepend(el("li", { text: time + "  " + text }));
    while (view.activity.children.length > ACTIVITY_LIMIT) view.activity.lastChild.remove();
  }

  function route() {
    const path = location.pathname.replace(/\/+$/, "") || "/";
    if (path === "/chat" || path.startsWith("/chat/")) return "chat";
    return "dashboard";
  }

  function navLink(href, label, letter, active) {
    return el("a", { class: "nav-link" + (active ? " active" : ""), href: href }, [
      el("span", { text: letter }),
      el("span", { class: "label", text: label }),
    ]);
  }

  function render() {
    const root = document.getElementById("root");
    const onChat = route() === "chat";

    view.facts = {};
    const facts = el("dl", { class: "facts" });
    [
      ["route", "Route"],
      ["href", "Address"],
      ["bridge", "Desktop bridge"],
      ["webOrigin", "Web origin"],
      ["computer", "Computer name"],
      ["update", "Update"],
      ["session", "Session"],
      ["runner", "Build runner"],
      ["runnerStatus", "Runner status"],
    ].forEach(([name, label]) => {
      view.facts[name] = el("dd", { text: "…" });
      facts.append(el("dt", { text: label }), view.facts[name]);
    });

    view.status = el("div", { class: "status" });
    view.activity = el("ul", { class: "activity" });
    view.activityEmpty = el("li", { class: "empty", text: "Nothing yet." });
    view.activity.append(view.activityEmpty);

    const actions = el("div", { class: "buttons" }, [
      el("button", { class: "primary", text: "Choose folder", onclick: chooseFolder }),
      el("button", { text: "Connect this computer", onclick: connectComputer }),
      el("button", { text: "Sign in", onclick: () => changeSession("login") }),
      el("button", { text: "Sign out", onclick: () => changeSession("logout") }),
      el("button", { text: "Sign in with your browser", onclick: signInWithBrowser }),
      el("a", { class: "button", href: "https://example.com/", text: "Open pelmor.app docs" }),
    ]);

    const main = el("main", { class: "main" }, [
      el("h1", { text: onChat ? "Chat" : "Dashboard" }),
      el("p", {
        class: "subtitle",
        text: "Pelmor demo — served by the local service to exercise the desktop program.",
      }),
      el("div", { class: "grid" }, [
        el("section", { class: "card" }, [el("h2", { text: "This page" }), facts]),
        el("section", { class: "card" }, [el("h2", { text: "Try it" }), actions, view.status]),
        el("section", { class: "card" }, [el("h2", { text: "Activity" }), view.activity]),
      ]),
    ]);
    if (onChat) {
      view.composer = el("textarea", { placeholder: "Message your engineer…", rows: "2" });
      main.append(el("div", { class: "composer" }, [view.composer, el("button", { text: "Send" })]));
    }

    view.shell = el("div", { class: "shell" }, [
      el("nav", { class: "sidebar" }, [
        el("div", { class: "brand" }, [
          el("span", { class: "mark", text: "P" }),
          el("span", { class: "label", text: "Pelmor" }),
        ]),
        navLink("/dashboard", "Dashboard", "◆", !onChat),
        navLink("/chat", "Chat", "✦", onChat),
      ]),
      main,
    ]);

    view.paletteInput = el("input", { placeholder: "Type a command…" });
    view.palette = el("div", { class: "palette-backdrop" }, [
      el("div", { class: "palette" }, [
        view.paletteInput,
        el("p", { text: "Command palette (opened by the desktop program's menu)." }),
      ]),
    ]);

    root.replaceChildren(view.shell, view.palette);
  }

  // ---- what the page knows --------------------------------------------------------------------

  function showFacts() {
    const bridge = desktop();
    setFact("route", location.pathname);
    setFact("href", location.href);
    setFact("bridge", bridge ? "present" : "absent", bridge ? "yes" : "no");
    setFact("webOrigin", bridge && bridge.webOrigin ? bridge.webOrigin : "—");
    showUpdate(bridge && bridge.update);
  }

  function showUpdate(update) {
    setFact("update", update && update.status ? String(update.status) : "—");
  }

  async function showComputerName() {
    const bridge = desktop();
    if (!bridge || typeof bridge.computerName !== "function") {
      setFact("computer", "— (no desktop bridge)");
      return;
    }
    try {
      setFact("computer", String(await bridge.computerName()));
    } catch (error) {
      setFact("computer", errorText(error), "error");
    }
  }

  async function showSession() {
    try {
      const response = await fetch("/_api/session", { cache: "no-store" });
      if (response.status === 200) setFact("session", "signed in", "yes");
      else if (response.status === 401) setFact("session", "signed out");
      else setFact("session", "the service answered " + response.status, "error");
    } catch (error) {
      setFact("session", "Couldn't reach the service.", "error");
    }
  }

  // Whether the hub holds a session with this computer, and whether the desktop says a build is
  // running (its runner_status command).
  async function showRunner() {
    try {
      const response = await fetch("/_api/runner/status", { cache: "no-store" });
      const state = await response.json();
      setFact("runner", state.connected ? "connected to the hub" : "not connected",
              state.connected ? "yes" : "");
    } catch (error) {
      setFact("runner", "Couldn't reach the service.", "error");
    }
    const shell = window.__PELMOR_SHELL__;
    if (!shell || !shell.core || typeof shell.core.invoke !== "function") {
      setFact("runnerStatus", "— (no desktop bridge)");
      return;
    }
    try {
      setFact("runnerStatus", (await shell.core.invoke("runner_status")) ? "building" : "idle");
    } catch (error) {
      setFact("runnerStatus", errorText(error), "error");
    }
  }

  // ---- buttons ---------------------------------------------------------------------------------

  // The service hands out a runner token and the desktop keeps it: from then on the program
  // holds a session with the hub.
  async function connectComputer() {
    const bridge = desktop();
    if (!bridge || typeof bridge.enrollRunner !== "function") {
      setStatus("Connecting a computer needs the Pelmor desktop app.", "error");
      return;
    }
    try {
      const response = await fetch("/_api/runner/enroll", { method: "POST" });
      const { token } = await response.json();
      bridge.enrollRunner(token);
      setStatus("Connecting this computer…");
      report({ kind: "runner-enrolled" });
    } catch (error) {
      setStatus("Couldn't reach the service.", "error");
    }
  }

  async function chooseFolder() {
    const bridge = desktop();
    if (!bridge || typeof bridge.pickBuildFolder !== "function") {
      setStatus("Choosing a folder needs the Pelmor desktop app.", "error");
      return;
    }
    try {
      const folder = await bridge.pickBuildFolder();
      setStatus(folder ? "Chosen: " + folder : "No folder chosen.");
    } catch (error) {
      setStatus(errorText(error), "error");
    }
  }

  async function changeSession(operation) {
    try {
      const response = await fetch("/_api/session/" + operation, { method: "POST" });
      setStatus(operation === "login" ? "Signed in (" + response.status + ")." :
                                        "Signed out (" + response.status + ").");
    } catch (error) {
      setStatus("Couldn't reach the service.", "error");
    }
    showSession();
  }

  // Sign-in in the system browser: the desktop opens the service's sign-in page outside, and the
  // page there sends the browser back to the desktop's loopback listener, whose port the desktop
  // names in its user agent. The service's page is on the web origin, not on the gate's.
  function signInWithBrowser() {
    const bridge = desktop();
    const web = bridge && bridge.webOrigin ? bridge.webOrigin : location.origin;
    const origin = web.replace(/\/+$/, "");
    const port = /\(loopback (\d+);/.exec(navigator.userAgent);
    setStatus("Continue in your browser…");
    location.href = origin + "/auth/desktop-google" + (port ? "?port=" + port[1] : "");
  }

  // ---- page events from the desktop -------------------------------------------------------------

  function onPageEvent(event) {
    const detail = event.detail === undefined ? null : event.detail;
    addActivity("event " + event.type);
    report({ kind: "event", type: event.type, detail: detail });
    switch (event.type) {
      case "pelmor:open-command-palette":
        view.palette.classList.add("open");
        view.paletteInput.focus();
        break;
      case "pelmor:close-command-palette":
        view.palette.classList.remove("open");
        break;
      case "pelmor:toggle-sidebar-collapsed":
        view.shell.classList.toggle("collapsed");
        break;
      case "pelmor:new-chat":
        if (view.composer) view.composer.value = "";
        setStatus("New chat started.");
        break;
      case "pelmor:focus-composer":
        if (view.composer) view.composer.focus();
        break;
      case "pelmor:desktop-update":
        showUpdate(detail);
        break;
    }
  }

  // ---- actions queued by tests ------------------------------------------------------------------

  // Returned by an action that leaves the page: its outcome is reported first, then `go` runs.
  class Leave {
    constructor(go) {
      this.go = go;
    }
  }

  function absoluteUrl(url) {
    // Throws for an address the page could not navigate to, before anything is reported.
    return new URL(String(url), location.href).href;
  }

  async function readBody(response) {
    const text = await response.text();
    const type = response.headers.get("content-type") || "";
    if (type.includes("json")) {
      try {
        return JSON.parse(text);
      } catch (error) {
        return text;
      }
    }
    return text;
  }

  // Set by a "hold-ready" action taken as the page's first: the page then signals readiness
  // only when a "ready" action arrives, so a test can look at the splash for as long as it needs.
  let holdReady = false;

  const ACTIONS = {
    "hold-ready"() {
      holdReady = true;
      return null;
    },

    ready() {
      signalReady();
      return null;
    },

    // Clicks the page's own button with this label, as a user would.
    "click-button"(action) {
      const button = Array.from(document.querySelectorAll("button"))
        .find((node) => node.textContent === action.text);
      if (!button) throw new Error("no button labelled " + action.text);
      button.click();
      return null;
    },

    navigate(action) {
      absoluteUrl(action.url);
      return new Leave(() => {
        location.href = action.url;
      });
    },

    "click-link"(action) {
      absoluteUrl(action.url);
      return new Leave(() => {
        const link = el("a", { href: action.url, text: "link", style: "display:none" });
        document.body.append(link);
        link.click();
        link.remove();
      });
    },

    reload() {
      return new Leave(() => location.reload());
    },

    open(action) {
      const opened = window.open(action.url);
      return { opened: Boolean(opened) };
    },

    async bridge(action) {
      const bridge = desktop();
      if (!bridge) throw new Error("no desktop bridge");
      if (!(action.member in bridge)) {
        throw new Error("the desktop bridge has no member " + action.member);
      }
      const member = bridge[action.member];
      // A member that is not a function (webOrigin, update) is read instead of called.
      if (typeof member !== "function") return member;
      const args = Array.isArray(action.args) ? action.args : [];
      return await member.apply(bridge, args);
    },

    // Calls the shell's invoke channel directly, without the bridge: the way to reach a command
    // that the bridge has no member for, or to send it arguments the bridge would never build.
    // Without "args" the channel is called with the command name alone.
    async invoke(action) {
      const shell = window.__PELMOR_SHELL__;
      const core = shell && shell.core;
      if (!core || typeof core.invoke !== "function") throw new Error("no desktop invoke channel");
      return "args" in action ? await core.invoke(action.command, action.args)
                              : await core.invoke(action.command);
    },

    // The web application draws its own title bar; its caption buttons use the shell's window
    // interface the way this action does.
    async window(action) {
      const shell = window.__PELMOR_SHELL__;
      const control = shell && shell.window && shell.window[action.method];
      if (typeof control !== "function") throw new Error("no window control " + action.method);
      return await control();
    },

    async fetch(action) {
      const init = { method: action.method || "GET", headers: action.headers || {}, cache: "no-store" };
      if (action.body !== undefined && action.body !== null) {
        if (typeof action.body === "string") {
          init.body = action.body;
        } else {
          init.body = JSON.stringify(action.body);
          const named = Object.keys(init.headers).some((name) => name.toLowerCase() === "content-type");
          if (!named) init.headers = { ...init.headers, "Content-Type": "application/json" };
        }
      }
      const response = await fetch(action.path, init);
      return {
        status: response.status,
        contentType: response.headers.get("content-type"),
        body: await readBody(response),
      };
    },

    xhr(action) {
      return new Promise((resolve, reject) => {
        const request = new XMLHttpRequest();
        request.open("GET", action.path);
        request.onload = () => {
          const type = request.getResponseHeader("content-type") || "";
          let body = request.responseText;
          if (type.includes("json")) {
            try {
              body = JSON.parse(body);
            } catch (error) {
              // Keep the text as it came.
            }
          }
          resolve({ status: request.status, contentType: type || null, body: body });
        };
        request.onerror = () => reject(new Error("the request failed"));
        request.send();
      });
    },

    eventsource(action) {
      const count = Number.isInteger(action.count) && action.count > 0 ? action.count : 1;
      return new Promise((resolve, reject) => {
        const messages = [];
        const source = new EventSource(action.path);
        source.onmessage = (event) => {
          messages.push(event.data);
          if (messages.length === count) {
            source.close();
            resolve({ messages: messages });
          }
        };
        source.onerror = () => {
          // An event source reconnects on its own after an error; the action is over instead.
          if (messages.length >= count) return;
          source.close();
          reject(new Error("the event stream failed after " + messages.length + " of " + count +
                           " messages: " + JSON.stringify(messages)));
        };
      });
    },
  };

  async function perform(action) {
    const outcome = { kind: "action", id: action.id === undefined ? null : action.id, type: action.type };
    let leave = null;
    try {
      if (!Object.prototype.hasOwnProperty.call(ACTIONS, action.type)) {
        throw new Error("unknown action type: " + action.type);
      }
      let result = await ACTIONS[action.type](action);
      if (result instanceof Leave) {
        leave = result.go;
        result = null;
      }
      outcome.ok = true;
      outcome.result = result === undefined ? null : result;
    } catch (error) {
      outcome.ok = false;
      outcome.error = errorText(error);
    }
    addActivity("action " + outcome.type + " " + (outcome.ok ? "ok" : "failed: " + outcome.error));
    await report(outcome);
    if (leave) {
      try {
        leave();
      } catch (error) {
        addActivity("action " + outcome.type + " could not leave: " + errorText(error));
      }
    }
  }

  function leavesPage(action) {
    return ["navigate", "click-link", "reload"].includes(action.type);
  }

  async function poll() {
    let wait = POLL_MS;
    try {
      const response = await fetch("/_api/demo/next-action", { cache: "no-store" });
      if (response.status === 200) {
        const action = await response.json();
        if (action && typeof action === "object") {
          if (leavesPage(action)) wait = POLL_AFTER_LEAVING_MS;
          // Not awaited: an action that waits on the user (a folder dialog) must not hold back
          // the ones queued after it.
          perform(action);
        }
      }
    } catch (error) {
      wait = POLL_AFTER_ERROR_MS;
    }
    setTimeout(poll, wait);
  }

  // ---- start ------------------------------------------------------------------------------------

  function signalReady() {
    const bridge = desktop();
    if (bridge && typeof bridge.startupReady === "function") {
      try {
        bridge.startupReady();
      } catch (error) {
        addActivity("startupReady failed: " + errorText(error));
      }
      return;
    }
    // Without the bridge the ready signal is the internal address, which the desktop program
    // catches and refuses. A plain browser would leave the page for it, so only the desktop
    // program's web view (known by its user agent) is sent there.
    if (navigator.userAgent.includes("PelmorDesktop/")) location.href = "pelmor://splash/ready";
  }

  // Once the page has loaded it reports when its loading steps happened, as wall-clock
  // milliseconds (the time origin plus the page's own clock). A driver outside the web view can
  // then compare them with the moment it started the program, without any help from the program.

  function firstContentfulPaint() {
    return performance.getEntriesByName("first-contentful-paint")[0] || null;
  }

  function reportTimings() {
    const origin = performance.timeOrigin;
    const at = (offset) => (typeof offset === "number" && offset > 0 ? origin + offset : null);
    const navigation = performance.getEntriesByType("navigation")[0] || {};
    const paint = firstContentfulPaint();
    report({
      kind: "timings",
      href: location.href,
      timeOrigin: origin,
      responseEnd: at(navigation.responseEnd),
      domContentLoaded: at(navigation.domContentLoadedEventEnd),
      loadEnd: at(navigation.loadEventEnd),
      firstContentfulPaint: paint ? at(paint.startTime) : null,
    });
  }

  // The load event's end is only written once every load handler has returned, and the first
  // paint may come after the load; the report waits a little for it, then goes without it.
  function afterLoad() {
    const loadedAt = performance.now();
    function check() {
      if (firstContentfulPaint() || performance.now() - loadedAt > PAINT_WAIT_MS) reportTimings();
      else setTimeout(check, 20);
    }
    setTimeout(check, 0);
  }

  function start() {
    if (document.readyState === "complete") afterLoad();
    else window.addEventListener("load", afterLoad, { once: true });
    render();
    showFacts();
    PAGE_EVENTS.forEach((type) => window.addEventListener(type, onPageEvent));
    const bridge = desktop();
    report({
      kind: "loaded",
      href: location.href,
      userAgent: navigator.userAgent,
      hasBridge: Boolean(bridge),
      webOrigin: bridge && bridge.webOrigin !== undefined ? bridge.webOrigin : null,
    });
    // The first poll comes before the ready signal: it may hold the signal back.
    poll().then(() => {
      if (!holdReady) signalReady();
    });
    showComputerName();
    showSession();
    showRunner();
    setInterval(showRunner, 2000);
  }

  start();
})();
