// The title bar of the packaged pages (splash.html and offline.html load it): a drag area and
// the caption buttons, driven through the shell's window interface.
(function () {
  "use strict";
  // The title bar asks the shell's window interface for everything. A shell
  // without it, or an operation that throws or rejects, leaves the control inert.
  var root = document.documentElement;
  if (/Mac OS X|Macintosh/.test(navigator.userAgent)) root.classList.add("mac");

  function shellWindow(name) {
    return new Promise(function (resolve, reject) {
      var shell = window.__PELMOR_SHELL__;
      var win = shell && shell.window;
      if (!win || typeof win[name] !== "function") { reject(); return; }
      resolve(win[name]());
    });
  }
  function ignore() {}

  var maximize = document.getElementById("maximize");
  function refresh() {
    shellWindow("isMaximized").then(function (maximized) {
      var label = maximized === true ? "Restore" : "Maximize";
      maximize.classList.toggle("restored", maximized === true);
      maximize.title = label;
      maximize.setAttribute("aria-label", label);
    }).catch(ignore);
  }
  function toggleMaximize() {
    shellWindow("toggleMaximize").then(refresh).catch(ignore);
  }

  document.getElementById("drag").addEventListener("mousedown", function (event) {
    if (event.button !== 0) return;
    if (event.detail === 2) toggleMaximize();
    else shellWindow("startDragging").catch(ignore);
  });
  document.getElementById("minimize").addEventListener("click", function () {
    shellWindow("minimize").catch(ignore);
  });
  maximize.addEventListener("click", toggleMaximize);
  document.getElementById("close").addEventListener("click", function () {
    shellWindow("close").catch(ignore);
  });
  refresh();
})();
