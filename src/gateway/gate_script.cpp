#include <nlohmann/json.hpp>

#include "gateway/gate.h"

namespace pelmor::gateway {
namespace {

// The secret lives only in the closure, not in a global, yet the page's own code can still
// learn it (an EventSource's `url` shows it, and the wrappers call methods the page may have
// replaced): it keeps out other local programs and other sites, never the page it was given
// to. EventSource cannot set headers, so its URL carries the secret as a parameter, which the
// gate removes before forwarding.
//
// A URL gets the secret only when the browser would send it to this page's own origin under
// the gate's "/_api" path: it is resolved exactly as fetch resolves it (against the document's
// base address), so "//elsewhere/_api", "https://elsewhere/_api" or "/x?next=/_api" never carry
// it. A URL that cannot be resolved gets nothing.
constexpr std::string_view script_body = R"js(
  var ParseUrl = window.URL;
  var ownOrigin = window.location.origin;
  function isApi(url) {
    try {
      var base = (window.document && document.baseURI) || window.location.href;
      var resolved = new ParseUrl(String(url == null ? "" : url), base);
      return resolved.origin === ownOrigin && resolved.pathname.indexOf("/_api") === 0;
    } catch (e) {
      return false;
    }
  }
  if (window.fetch) {
    var savedFetch = window.fetch;
    window.fetch = function (input, init) {
      var url = typeof input === "string" ? input : (input && input.url) || "";
      if (!isApi(url)) return savedFetch.apply(window, arguments);
      var given = (init && init.headers) || (input && input.headers);
      var headers = new Headers(given || undefined);
      headers.set("X-Pelmor-Origin", secret);
      var copy = Object.assign({}, init || {}, { headers: headers });
      if (typeof Request !== "undefined" && input instanceof Request) {
        return savedFetch.call(window, new Request(input, copy));
      }
      return savedFetch.call(window, input, copy);
    };
  }
  if (window.XMLHttpRequest) {
    var proto = window.XMLHttpRequest.prototype;
    var savedOpen = proto.open;
    var savedSend = proto.send;
    proto.open = function (method, url) {
      this.__pelmorApi = isApi(url);
      return savedOpen.apply(this, arguments);
    };
    proto.send = function () {
      if (this.__pelmorApi) {
        try {
          this.setRequestHeader("X-Pelmor-Origin", secret);
        } catch (e) {}
      }
      return savedSend.apply(this, arguments);
    };
  }
  if (window.EventSource) {
    var SavedEventSource = window.EventSource;
    var GateEventSource = function (url, options) {
      var target = url;
      if (isApi(url)) {
        var text = String(url);
        target = text + (text.indexOf("?") === -1 ? "?" : "&") + "pelmor_gate=" +
          encodeURIComponent(secret);
      }
      return new SavedEventSource(target, options);
    };
    GateEventSource.prototype = SavedEventSource.prototype;
    window.EventSource = GateEventSource;
  }
})();
)js";

}  // namespace

std::string gate_script(std::string_view secret) {
  return "(function () {\n  var secret = " + nlohmann::json(std::string(secret)).dump() + ";" +
         std::string(script_body);
}

}  // namespace pelmor::gateway
