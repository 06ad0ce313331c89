/*
 * Tests how the gate forwards /_api requests to the service. It checks which request headers the
 * service receives, when a body goes with the request, which answer headers come back to the page,
 * and how failures become 502 answers. Each test runs an HttpService whose handler writes raw
 * HTTP, points a RunningGate at its base URL, and sends requests that carry the secret header. It
 * then inspects what the service recorded and what the page received. Further tests cover
 * service-side write and head limits, event streaming, descriptor inheritance by child processes,
 * and the jar kept from Set-Cookie answers.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "gateway/running_gate.h"
#include "support/child_descriptors.h"
#include "support/http_service.h"
#include "util/files.h"
#include "util/text.h"

namespace pelmor::gateway {
namespace {

// Builds the header line that lets an /_api call through the gate; without it the gate refuses the
// call with 403.
std::string secret_line(const RunningGate& gate) {
  return "X-Pelmor-Origin: " + gate.secret() + "\r\n";
}

void answer_ok(const test::ServiceRequest&, int fd) {
  test::write_bytes(fd, test::http_answer(200, "OK", {}, "ok"));
}

TEST(Forwarding, ReplacesThePagesOwnHeadersWithTheDesktopsValues) {
  test::HttpService service(answer_ok);
  // The gate swaps the page's /_api prefix for the base URL's path. With this base,
  // /_api/projects?x=1 reaches the service unchanged, query included. With a bare base, as in the
  // next test, /_api/me arrives as /me.
  RunningGate gate(service.base_url() + "/_api/");
  {
    // Serving threads share the jar, so it is changed only while its mutex is held.
    std::lock_guard lock(gate.state().jar->mutex);
    set_cookie(gate.state().jar->jar, "sid", "abc");
    set_cookie(gate.state().jar->jar, "theme", "dark");
  }
  // The mixed-case names check that the headers the gate replaces or drops are matched without
  // regard to case.
  const std::string page_headers =
      "Cookie: page=1\r\nORIGIN: http://evil.test\r\nReferer: http://127.0.0.1/x\r\n"
      "X-Pelmor-Client: web\r\nx-pelmor-client-version: 9\r\nX-PELMOR-CLIENT-OS: windows\r\n"
      "Sec-Fetch-Mode: cors\r\nsec-ch-ua: \"WebKit\"\r\nAccept-Encoding: gzip\r\n"
      "Connection: keep-alive\r\nKeep-Alive: 5\r\nTE: trailers\r\nTrailers: x\r\n"
      "Upgrade: h2c\r\nProxy-Authorization: Basic eA==\r\nProxy-Authenticate: x\r\n"
      "Accept: application/json\r\nAuthorization: Bearer t\r\nX-Trace: one\r\n"
      "X-Trace: two\r\nX-Empty:\r\n";
  const auto answer = gate.request("GET", "/_api/projects?x=1", secret_line(gate) + page_headers);
  ASSERT_EQ(answer.status, 200);

  ASSERT_EQ(service.requests().size(), 1u);
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.target, "/_api/projects?x=1");
  // Cookie comes from the jar, Origin from the configured origin, the client headers are the
  // desktop's own, and Host names the service. Each appears exactly once, so the page's values
  // were replaced, not added to. Headers the gate has no rule for pass once and unchanged, even
  // when empty.
  const test::TestHeaders expected_once = {
      {"Cookie", "sid=abc; theme=dark"},
      {"Origin", "https://web.pelmor.test"},
      {"X-Pelmor-Client", "desktop"},
      {"X-Pelmor-Client-Version", "0.0.15"},
      {"X-Pelmor-Client-OS", "linux"},
      {"Accept", "application/json"},
      {"Authorization", "Bearer t"},
      {"Host", "127.0.0.1:" + std::to_string(service.port())},
      {"X-Empty", ""},
  };
  for (const auto& [name, value] : expected_once) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::count_header(request.headers, name), 1u);
    EXPECT_EQ(request.header(name), value);
  }
  // Fetch metadata, hop-by-hop and proxy headers, and the gate's own secret never reach the
  // service.
  for (const auto name : {"referer", "sec-fetch-mode", "sec-ch-ua", "accept-encoding", "te",
                          "trailers", "upgrade", "keep-alive", "proxy-authorization",
                          "proxy-authenticate", "x-pelmor-origin", "connection"}) {
    EXPECT_EQ(request.header(name), std::nullopt) << name;
  }
  // Repeated headers go out one by one, in the order the page sent them.
  std::vector<std::string> traces;
  for (const auto& [name, value] : request.headers) {
    if (name == "X-Trace") traces.push_back(value);
  }
  EXPECT_EQ(traces, (std::vector<std::string>{"one", "two"}));
}

TEST(Forwarding, SendsNoCookieOrOriginWhenThereIsNone) {
  test::HttpService service(answer_ok);
  // With this origin argument and an empty jar, the service gets neither Origin nor Cookie, and
  // the page's own values are not sent in their place.
  RunningGate gate(service.base_url(), "///");
  gate.request("GET", "/_api/me", secret_line(gate) + "Cookie: page=1\r\nOrigin: x\r\n");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/me");
  EXPECT_EQ(service.requests()[0].header("cookie"), std::nullopt);
  EXPECT_EQ(service.requests()[0].header("origin"), std::nullopt);
}

TEST(Forwarding, SendsABodyOnlyForMethodsThatCarryOne) {
  test::HttpService service(answer_ok);
  RunningGate gate(service.base_url() + "/_api");
  struct Case {
    std::string method, extra_headers, body, sent_body;
    std::optional<std::string> content_type;
  };
  // GET drops the body the page sent, while POST and PATCH pass theirs on. An empty body, as in
  // the bodiless POST and the DELETE, goes out with no Content-Length. Content-Type appears only
  // when the page gave one.
  const Case cases[] = {
      {"POST", "Content-Type: application/json\r\n", "{\"a\":1}", "{\"a\":1}",
       "application/json"},
      {"POST", "", "", "", std::nullopt},
      {"GET", "", "ignored", "", std::nullopt},
      {"PATCH", "", "raw", "raw", std::nullopt},
      {"DELETE", "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with \"" + c.body + "\"");
    const auto answer =
        gate.request(c.method, "/_api/items", secret_line(gate) + c.extra_headers, c.body);
    EXPECT_EQ(answer.status, 200);
    const auto request = service.requests().back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.body, c.sent_body);
    EXPECT_EQ(request.header("content-type"), c.content_type);
    EXPECT_EQ(request.header("content-length"),
              c.sent_body.empty() ? std::nullopt : std::optional(std::to_string(c.body.size())));
    EXPECT_EQ(request.header("expect"), std::nullopt);
  }
}

TEST(Forwarding, PassesTheAnswerBackWithOnlyTheListedHeaders) {
  struct Case {
    std::string name, service_answer, page_answer;
  };
  // The page's answer always starts with Connection: close, followed by only the listed headers.
  // They come in lower case, in the list's order rather than the service's, each once with its
  // first value. Location, Server, Set-Cookie and Content-Length are dropped, because the close
  // itself ends the body.
  const Case cases[] = {
      {"401 with a JSON body",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
       "\r\n{\"error\":\"auth\"}",
       "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\ncontent-type: application/json\r\n"
       "\r\n{\"error\":\"auth\"}"},
      {"headers in the list's order, first value only",
       "HTTP/1.1 200 OK\r\nX-Request-Id: r1\r\nETag: \"e\"\r\nLast-Modified: yesterday\r\n"
       "Accept-Ranges: bytes\r\nContent-Disposition: inline\r\nCache-Control: no-store\r\n"
       "cache-control: private\r\nContent-Type: text/plain\r\nServer: svc\r\n"
       "Set-Cookie: a=1\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: text/plain\r\n"
       "cache-control: no-store\r\ncontent-disposition: inline\r\naccept-ranges: bytes\r\n"
       "last-modified: yesterday\r\netag: \"e\"\r\nx-request-id: r1\r\n\r\nhi"},
      {"a redirect is passed back, not followed",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved",
       "HTTP/1.1 302 Found\r\nConnection: close\r\n\r\nmoved"},
      {"a chunked body arrives decoded",
       "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\nabcde"},
      {"a body that ends with the connection, and an empty reason",
       "HTTP/1.1 200 \r\n\r\nuntil close",
       "HTTP/1.1 200 \r\nConnection: close\r\n\r\nuntil close"},
      {"an interim answer before the real one",
       "HTTP/1.1 100 Continue\r\nEtag: interim\r\n\r\nHTTP/1.1 201 Created\r\n"
       "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n"},
  };
  // Whatever framing the service used (length, chunks or close), the body reaches the page as
  // plain bytes. The interim 100 and its Etag are skipped, leaving only the final answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpService service(
        [&](const test::ServiceRequest&, int fd) { test::write_bytes(fd, c.service_answer); });
    RunningGate gate(service.base_url());
    EXPECT_EQ(gate.request("GET", "/_api/x", secret_line(gate)).raw, c.page_answer);
  }
}

TEST(Forwarding, HeadIsForwardedAsHead) {
  test::HttpService service([](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
  });
  RunningGate gate(service.base_url());
  // The service's Content-Length of 5 is dropped and no body follows, since a HEAD answer has
  // none.
  EXPECT_EQ(gate.request("HEAD", "/_api/x", secret_line(gate)).raw,
            "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: text/plain\r\n\r\n");
  EXPECT_EQ(service.requests().at(0).method, "HEAD");
}

TEST(Forwarding, AnswersBadGatewayWhenNoAnswerComes) {
  // A port that was just free: nothing listens there.
  std::string closed_base;
  {
    test::HttpService gone(answer_ok);
    // The service stops when this scope ends, so its port is closed by the time the loop below
    // uses it.
    closed_base = gone.base_url();
  }
  // Writes nothing, so the connection ends with no answer at all.
  test::HttpService hangs_up([](const test::ServiceRequest&, int) {});
  test::HttpService not_http([](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, "SSH-2.0-OpenSSH\r\n\r\n");
  });
  // Interim answers promise a real one; a service that fails after them has given none.
  test::HttpService only_continue([](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  });
  test::HttpService only_hints([](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
  });
  // Every failure gives the same 502: a refused connect, silence, bytes that are not HTTP, or
  // interim answers alone. Each comes with some reason after the fixed prefix.
  for (const auto& base : {closed_base, hangs_up.base_url(), not_http.base_url(),
                           only_continue.base_url(), only_hints.base_url()}) {
    SCOPED_TRACE(base);
    RunningGate gate(base);
    const auto answer = gate.request("GET", "/_api/x", secret_line(gate));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.reason, "Bad Gateway");
    EXPECT_EQ(answer.header("content-type"), "text/plain");
    EXPECT_TRUE(answer.body.starts_with("Bad gateway: ")) << answer.body;
    EXPECT_GT(answer.body.size(), std::string("Bad gateway: ").size());
  }
}

// A service whose head never ends (interim answers one after another, or header lines without
// end) must neither hold the call nor fill memory with its head: libcurl bounds the head, and
// the page gets a 502.
TEST(Forwarding, AHeadWithoutEndIsABadGateway) {
  // Sends `piece` again and again for a while (a bounded amount), then holds the connection
  // open until the gate hangs up or the test's time is over.
  const auto endless = [](std::string first, std::string piece) {
    return [first, piece](const test::ServiceRequest&, int fd) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
      test::write_bytes(fd, first);
      // Pushes at most 32 MiB. MSG_NOSIGNAL turns a hang-up by the gate into a failed send, which
      // ends the handler, instead of a SIGPIPE that would kill the test process.
      for (std::size_t sent = 0; sent < 32 * 1024 * 1024; sent += piece.size()) {
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
      }
      char byte;
      // After the flood, the handler waits until the gate closes (recv returns 0 or fails). This
      // way the 502 has to come from the gate's head bound, not from the service hanging up.
      while (std::chrono::steady_clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0 && ::recv(fd, &byte, 1, 0) <= 0) return;
      }
    };
  };
  test::HttpService interim(endless("", "HTTP/1.1 100 Continue\r\n\r\n"));
  test::HttpService long_head(
      endless("HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'f') + "\r\n"));
  for (const auto& base : {interim.base_url(), long_head.base_url()}) {
    SCOPED_TRACE(base);
    RunningGate gate(base);
    const auto answer = gate.request("GET", "/_api/x", secret_line(gate));
    EXPECT_EQ(answer.status, 502);
    EXPECT_TRUE(answer.body.starts_with("Bad gateway: ")) << answer.body;
  }
}

// libcurl adds headers of its own (Accept, Expect, a form Content-Type) unless told not to;
// the service must see only what the page sent and what the desktop adds.
TEST(Forwarding, SendsNoHeaderThatNeitherThePageNorTheDesktopAdded) {
  test::HttpService service(answer_ok);
  RunningGate gate(service.base_url());
  struct Case {
    std::string_view method, body;
    std::set<std::string> names;
  };
  // Names are compared in lower case. Only Content-Length is allowed beyond the desktop's set, and
  // only when a body is sent.
  const std::set<std::string> desktop = {"host", "origin", "x-pelmor-client",
                                         "x-pelmor-client-version", "x-pelmor-client-os"};
  auto with_length = desktop;
  with_length.insert("content-length");
  const Case cases[] = {{"GET", "", desktop}, {"POST", "{}", with_length}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_EQ(gate.request(c.method, "/_api/x", secret_line(gate), c.body).status, 200);
    std::set<std::string> names;
    const auto request = service.requests().back();
    for (const auto& [name, value] : request.headers) {
      names.insert(util::ascii_lower(name));
    }
    EXPECT_EQ(names, c.names);
  }
}

// A service that stops reading the request would otherwise hold the page's call for the hour
// that the read timeout allows.
TEST(Forwarding, GivesUpWhenTheServiceStopsTakingTheRequest) {
  // Listens but never accepts: the kernel takes the first bytes, then sending stalls.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel pick a free port, and getsockname reads it back to build the gate's
  // base URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  GateLimits limits;
  limits.service_write_timeout = std::chrono::milliseconds(1500);
  RunningGate gate("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                   "https://web.pelmor.test/", limits);
  // 48 << 20 is 48 MiB, more than the unaccepted connection takes in. The send stalls until
  // service_write_timeout gives up after 1.5 s.
  const auto answer =
      gate.request("POST", "/_api/upload", secret_line(gate), std::string(48 << 20, 'u'));
  ::close(listener);
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, "Bad gateway: sending the request timed out");
}

// A command started while a call is open must not inherit the gate's connection to the service.
TEST(Forwarding, ConnectionsToTheServiceStayOutOfChildProcesses) {
  // The handler holds the stream open until released, so the gate's connection to the service
  // exists while the child lists its descriptors.
  std::binary_semaphore done(0);
  test::HttpService service([&](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n");
    done.acquire();
  });
  RunningGate gate(service.base_url());
  test::RawClient client(gate.port());
  client.send("GET /_api/events?pelmor_gate=" + gate.secret() + " HTTP/1.1\r\n\r\n");
  client.read_until("data: 1\n\n");
  // The gate's end of the call: the loopback connection whose far end is the service's port.
  std::string inode;
  // Each /proc/net/tcp line gives the slot, then the local and remote addresses as hex ip:port.
  // Six more fields follow before the inode, so they are skipped.
  std::istringstream table(test::read_text("/proc/net/tcp"));
  char port[8];
  // Ports are written as four upper-case hex digits; for example, port 8080 becomes ":1F90".
  std::snprintf(port, sizeof port, ":%04X", service.port());
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, skip;
    fields >> slot >> local >> remote;
    for (int i = 0; i < 6; ++i) fields >> skip;
    // Matching on the remote port picks the gate's end. The service's accepted end has that port
    // as its local address instead.
    if (remote.ends_with(port)) fields >> inode;
  }
  // Listed before the release, while the stream is still open; releasing first could close the
  // connection and hide an inherited descriptor.
  const auto listing = test::child_descriptors();
  done.release();
  ASSERT_FALSE(inode.empty()) << "no connection to the service was found";
  // Keeps an empty listing from passing the check below.
  EXPECT_NE(listing.find("/proc/"), std::string::npos) << "the child listed nothing";
  EXPECT_EQ(listing.find("socket:[" + inode + "]"), std::string::npos) << listing;
}

TEST(Forwarding, EventsReachThePageOneByOneWhileTheStreamIsOpen) {
  std::counting_semaphore<8> next_event(0);
  test::HttpService service([&](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                          "Cache-Control: no-cache\r\n\r\n");
    for (int i = 1; i <= 3; ++i) {
      next_event.acquire();
      test::write_bytes(fd, "data: event " + std::to_string(i) + "\n\n");
    }
  });
  // Lets the service finish even when an expectation below fails early.
  struct ReleaseAll {
    std::counting_semaphore<8>& events;
    // Releases 3 whatever the test used. The test body releases 3 itself, so at most 6 are
    // outstanding, within the bound of 8.
    ~ReleaseAll() { events.release(3); }
  } release_all{next_event};

  RunningGate gate(service.base_url());
  test::RawClient client(gate.port());
  client.send("GET /_api/events?pelmor_gate=" + gate.secret() + " HTTP/1.1\r\n\r\n");
  // Each event is read before the service has been allowed to send the next one, so it can
  // only arrive if the gate passed it on at once.
  next_event.release();
  const auto first = client.read_until("data: event 1\n\n");
  // The first read covers the answer head and event 1, framed with Connection: close and the two
  // listed headers.
  EXPECT_EQ(first,
            "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: text/event-stream\r\n"
            "cache-control: no-cache\r\n\r\ndata: event 1\n\n");
  next_event.release();
  client.read_until("data: event 2\n\n");
  next_event.release();
  // After event 3 the handler returns and the service ends the stream, so read_to_end can finish.
  EXPECT_TRUE(client.read_to_end().ends_with("data: event 2\n\ndata: event 3\n\n"));
}

TEST(Forwarding, KeepsTheSessionCookiesTheServiceSets) {
  // Sign-in sets two cookies. Sign-out removes both: one by an empty value with Max-Age=0, the
  // other by an upper-case MAX-AGE=0 with its value kept.
  test::HttpService service([](const test::ServiceRequest& request, int fd) {
    std::vector<std::string> headers;
    if (request.target == "/sign-in") {
      headers = {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: theme=dark"};
    } else if (request.target == "/sign-out") {
      headers = {"Set-Cookie: sid=; Max-Age=0", "Set-Cookie: theme=dark; MAX-AGE=0"};
    }
    test::write_bytes(fd, test::http_answer(200, "OK", headers, "ok"));
  });
  RunningGate gate(service.base_url());
  const auto cookie_sent = [&](const std::string& target) {
    gate.request("GET", "/_api" + target, secret_line(gate));
    return service.requests().back().header("cookie");
  };

  const auto signed_in = gate.request("GET", "/_api/sign-in", secret_line(gate));
  // The gate keeps Set-Cookie for its jar and never passes it to the page.
  EXPECT_EQ(signed_in.header("set-cookie"), std::nullopt);
  EXPECT_EQ(util::read_file(gate.cookie_file()), R"([["sid","abc"],["theme","dark"]])");
  struct stat info {};
  ASSERT_EQ(::stat(gate.cookie_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(cookie_sent("/me"), "sid=abc; theme=dark");

  // The sign-out call still carries both cookies. Its answer empties the jar, which is written as
  // [], so the next call sends no Cookie header.
  EXPECT_EQ(cookie_sent("/sign-out"), "sid=abc; theme=dark");
  EXPECT_EQ(util::read_file(gate.cookie_file()), "[]");
  EXPECT_EQ(cookie_sent("/me"), std::nullopt);
}

}  // namespace
}  // namespace pelmor::gateway
