#include <glib-object.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>

#include "gateway/gate.h"

// The engine keeps a few allocations of its own until the process ends; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this hook and reads one suppression per line; this entry hides only leaks
  // whose stack passes through the named JavaScriptCore library.
  return "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace pelmor::gateway {
namespace {

// Small stand-ins for the browser objects the gate script wraps. Each records what reaches
// it, so a test can see what the page's call turned into.
constexpr const char* browser_stand_ins = R"js(
var window = globalThis;
var fetched = [];
function Headers(init) {
  this.map = {};
  if (init instanceof Headers) {
    for (var k in init.map) this.map[k] = init.map[k];
  } else if (init) {
    for (var n in init) this.map[n.toLowerCase()] = String(init[n]);
  }
}
Headers.prototype.set = function (name, value) { this.map[name.toLowerCase()] = value; };
Headers.prototype.get = function (name) {
  var v = this.map[name.toLowerCase()];
  return v === undefined ? null : v;
};
function Request(input, init) {
  this.url = input instanceof Request ? input.url : String(input);
  this.method = (init && init.method) || (input instanceof Request ? input.method : "GET");
  this.headers = new Headers((init && init.headers) || (input instanceof Request ? input.headers : undefined));
}
window.fetch = function (input, init) {
  if (this !== window) throw new TypeError("Illegal invocation");
  fetched.push({ input: input, init: init, count: arguments.length });
  return "response";
};
function XMLHttpRequest() { this.headers = {}; }
XMLHttpRequest.prototype.open = function (method, url) { this.url = url; this.opened = arguments.length; };
XMLHttpRequest.prototype.setRequestHeader = function (name, value) {
  if (this.refuseHeaders) throw new Error("InvalidStateError");
  this.headers[name] = value;
};
XMLHttpRequest.prototype.send = function (body) { this.sentBody = body; };
window.XMLHttpRequest = XMLHttpRequest;
function EventSource(url, options) { this.url = url; this.options = options; }
window.EventSource = EventSource;

// The document's address, and a URL parser that resolves as a browser does for http(s):
// backslashes count as slashes, user information is not part of the host, dot segments are
// removed, default ports are dropped, and any other scheme has the opaque origin "null".
var location = { href: "http://127.0.0.1:5/dashboard", origin: "http://127.0.0.1:5" };
window.location = location;
window.document = { baseURI: location.href };
function URL(input, base) {
  var text = String(input).trim();
  var scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(text);
  if (!scheme) {
    if (base === undefined) throw new TypeError("Invalid URL");
    var b = new URL(base);
    text = text.replace(/\\/g, "/");
    if (text.indexOf("//") === 0) text = b.protocol + text;
    else if (text.charAt(0) === "/") text = b.origin + text;
    else if (text.charAt(0) === "?") text = b.origin + b.pathname + text;
    else text = b.origin + b.pathname.replace(/[^\/]*$/, "") + text;
    scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(text);
  }
  this.protocol = scheme[1].toLowerCase() + ":";
  var rest = text.slice(scheme[0].length);
  if (this.protocol !== "http:" && this.protocol !== "https:") {
    this.origin = "null";
    this.pathname = rest;
    return;
  }
  rest = rest.replace(/\\/g, "/").replace(/^\/*/, "");
  var end = rest.search(/[\/?#]/);
  var authority = end === -1 ? rest : rest.slice(0, end);
  var after = end === -1 ? "" : rest.slice(end);
  var host = authority.slice(authority.lastIndexOf("@") + 1).toLowerCase();
  if ((this.protocol === "http:" && /:80$/.test(host)) ||
      (this.protocol === "https:" && /:443$/.test(host))) host = host.replace(/:\d+$/, "");
  if (!host) throw new TypeError("Invalid URL");
  this.origin = this.protocol + "//" + host;
  var path = after.split(/[?#]/)[0] || "/";
  var out = [];
  path.split("/").slice(1).forEach(function (segment) {
    if (segment === "..") out.pop();
    else if (segment !== ".") out.push(segment);
  });
  this.pathname = "/" + out.join("/");
}
window.URL = URL;
)js";

class GateScript : public ::testing::Test {
 protected:
  GateScript() : context_(jsc_context_new_with_virtual_machine(shared_machine())) {
    evaluate(browser_stand_ins);
    evaluate(gate_script(secret_));
  }
  ~GateScript() override { g_object_unref(context_); }

  // One engine for the whole process, never torn down: the engine's shutdown runs library
  // code that the sanitizers of this build misread, and a process ends it cleanly anyway.
  static JSCVirtualMachine* shared_machine() {
    // A function-local static is initialised once, even if several threads reach it, and is never
    // unreferenced, so every fixture's context shares this machine.
    static JSCVirtualMachine* machine = jsc_virtual_machine_new();
    return machine;
  }

  // Runs script text and returns its value as a string; a thrown exception fails the test.
  std::string evaluate(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), -1);
    // The exception stays on the context until it is cleared, so clearing it here keeps one
    // failing snippet from being reported again by the next evaluate.
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << jsc_exception_get_message(exception) << "\nin: " << code;
      jsc_context_clear_exception(context_);
    }
    // The string is newly allocated and freed with g_free; a null result becomes an empty string,
    // which then simply fails the comparison.
    char* text = jsc_value_to_string(value);
    std::string result = text ? text : "";
    g_free(text);
    g_object_unref(value);
    return result;
  }

  // A secret with characters that must be escaped in a string literal and in a URL.
  std::string secret_ = "5ec\"ret&=\\x";
  JSCContext* context_;
};

TEST_F(GateScript, FetchAddsTheSecretToApiCallsOnly) {
  struct Case {
    std::string call, check, expected;
  };
  const Case cases[] = {
      {R"(fetch("/_api/projects", {method: "POST", headers: {"Content-Type": "text/json"}}))",
       R"(var c = fetched.pop(); [c.input, c.init.method, c.init.headers.get("x-pelmor-origin"),
          c.init.headers.get("content-type")].join("|"))",
       "/_api/projects|POST|" + secret_ + "|text/json"},
      {R"(fetch("http://127.0.0.1:5/_api/x"))",
       R"(var c = fetched.pop(); c.init.headers.get("X-Pelmor-Origin"))", secret_},
      {R"(fetch("/assets/app.js", {headers: {"A": "1"}}))",
       R"(var c = fetched.pop(); [c.input, c.count, c.init.headers.A,
          c.init.headers instanceof Headers].join("|"))",
       "/assets/app.js|2|1|false"},
      {R"(fetch(new Request("/_api/me", {method: "PUT", headers: {"X-A": "1"}})))",
       R"(var c = fetched.pop(); [c.input instanceof Request, c.input.url, c.input.method,
          c.input.headers.get("x-a"), c.input.headers.get("x-pelmor-origin")].join("|"))",
       "true|/_api/me|PUT|1|" + secret_},
      {R"(fetch(new Request("/_api/me", {headers: {"X-A": "1"}}), {headers: {"X-B": "2"}}))",
       R"(var c = fetched.pop(); [c.input.headers.get("x-a"), c.input.headers.get("x-b"),
          c.input.headers.get("x-pelmor-origin")].join("|"))",
       "|2|" + secret_},
      {R"(fetch(new Request("/static/a.css")))",
       R"(var c = fetched.pop(); [c.input.url, c.count].join("|"))", "/static/a.css|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(evaluate(c.call), "response");
    EXPECT_EQ(evaluate(c.check), c.expected);
  }
}

TEST_F(GateScript, XhrSendsTheSecretOnApiRequests) {
  EXPECT_EQ(evaluate(R"(var x = new XMLHttpRequest(); x.open("GET", "/_api/me", true);
                        x.send("b"); [x.headers["X-Pelmor-Origin"], x.sentBody, x.opened,
                        x.__pelmorApi].join("|"))"),
            secret_ + "|b|3|true");
  EXPECT_EQ(evaluate(R"(var y = new XMLHttpRequest(); y.open("GET", "/index.html"); y.send();
                        [Object.keys(y.headers).length, y.__pelmorApi].join("|"))"),
            "0|false");
  // A request that no longer takes headers is still sent.
  EXPECT_EQ(evaluate(R"(var z = new XMLHttpRequest(); z.refuseHeaders = true;
                        z.open("POST", "/_api/x"); z.send("body"); z.sentBody)"),
            "body");
}

TEST_F(GateScript, EventSourceCarriesTheSecretInItsUrl) {
  // The secret percent-encoded: the quote becomes %22, the ampersand %26, the equals sign %3D and
  // the backslash %5C.
  const std::string encoded = "5ec%22ret%26%3D%5Cx";
  struct Case {
    std::string url, expected;
  };
  // The parameter is joined with ? when the URL has no query and with & when it has one; a non-API
  // URL is passed through exactly as written.
  const Case cases[] = {
      {"/_api/events", "/_api/events?pelmor_gate=" + encoded},
      {"/_api/events?a=1", "/_api/events?a=1&pelmor_gate=" + encoded},
      {"/updates", "/updates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(evaluate("var s = new EventSource(\"" + c.url + "\", {withCredentials: true}); "
                       "[s.url, s.options.withCredentials, s instanceof EventSource].join('|')"),
              c.expected + "|true|true");
  }
}

// The secret must reach only this page's own origin, under the gate's API path: every way of
// writing another site's address, or an address whose "/_api" sits outside the path, is left
// alone by all three wrappers.
TEST_F(GateScript, AddsTheSecretOnlyToThePagesOwnApi) {
  struct Case {
    std::string url;
    bool gets_secret;
  };
  const Case cases[] = {
      {"/_api/me", true},
      {"http://127.0.0.1:5/_api/me", true},
      {"HTTP://127.0.0.1:5/_api/me", true},
      {"_api/me", true},
      {"./../_api/me?x=1", true},
      {"/_api", true},
      {"https://elsewhere.example/_api/x", false},
      {"//elsewhere.example/_api/x", false},
      {"/\\elsewhere.example/_api/x", false},
      {"http://127.0.0.1:5@elsewhere.example/_api/x", false},
      {"http://127.0.0.1:6/_api/me", false},
      {"https://127.0.0.1:5/_api/me", false},
      {"https://elsewhere.example/x?next=/_api/me", false},
      {"https://elsewhere.example/x#/_api/me", false},
      {"/chat?next=/_api/me", false},
      {"chat/_api/me", false},
      {"/assets/_api.js", false},
      {"data:text/plain,/_api", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A JSON string is also a valid JavaScript string literal, so dumping the URL escapes its
    // backslash and quotes before it is spliced into the snippet.
    const std::string url = nlohmann::json(c.url).dump();
    const std::string fetch_secret = evaluate(
        "fetch(" + url + "); var c = fetched.pop(); "
        "String(c.init !== undefined && c.init.headers.get('x-pelmor-origin'))");
    const std::string xhr_secret = evaluate(
        "var x = new XMLHttpRequest(); x.open('GET', " + url + "); x.send(); "
        "String(x.headers['X-Pelmor-Origin'] !== undefined)");
    const std::string stream_url = evaluate("new EventSource(" + url + ").url");
    if (c.gets_secret) {
      EXPECT_EQ(fetch_secret, secret_);
      EXPECT_EQ(xhr_secret, "true");
      EXPECT_NE(stream_url.find("pelmor_gate="), std::string::npos);
    } else {
      EXPECT_EQ(fetch_secret, "false");
      EXPECT_EQ(xhr_secret, "false");
      EXPECT_EQ(stream_url, c.url);
    }
  }
}

TEST_F(GateScript, KeepsTheSecretOutOfThePagesReach) {
  // typeof on an undeclared name gives "undefined" instead of throwing, so these show the script
  // keeps its secret and its API test in a private scope rather than as globals.
  EXPECT_EQ(evaluate("typeof secret"), "undefined");
  EXPECT_EQ(evaluate("typeof isApi"), "undefined");
}

}  // namespace
}  // namespace pelmor::gateway
