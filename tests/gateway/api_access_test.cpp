/*
 * Checks RunningGate, which sits in front of an HTTP service and forwards requests under /_api
 * only when they carry its secret, in the X-Pelmor-Origin header or the pelmor_gate query
 * parameter. The fixture's service answers 200 "ok" and records each call, so the count of
 * recorded requests shows which cases got through. Further tests check that the secret parameter
 * leaves the forwarded target and that bodies, cut short or split, pass on as received.
 */
#include <cstdio>
#include <gtest/gtest.h>

#include "gateway/running_gate.h"
#include "support/http_service.h"

namespace pelmor::gateway {
namespace {

// A service that answers every call with 200 "ok" and records what reached it.
class ApiAccess : public ::testing::Test {
 protected:
  test::HttpService service_{[](const test::ServiceRequest&, int fd) {
    test::write_bytes(fd, test::http_answer(200, "OK", {"Content-Type: text/plain"}, "ok"));
  }};
  // Declared after service_, so it is built second and service_.base_url() is ready.
  RunningGate gate_{service_.base_url() + "/_api"};
};

TEST_F(ApiAccess, OnlyRequestsWithTheSecretReachTheService) {
  const std::string secret = gate_.secret();
  // Three near misses: the secret less its last character, the secret with its last character
  // changed to whichever of 'a' or 'b' differs, and the first character percent-encoded, so a
  // secret starting with 'k' gives "%6B".
  const std::string short_secret = secret.substr(0, secret.size() - 1);
  std::string wrong_secret = secret;
  wrong_secret.back() = wrong_secret.back() == 'a' ? 'b' : 'a';
  char encoded_first[4];
  std::snprintf(encoded_first, sizeof encoded_first, "%%%02X", secret[0]);
  struct Case {
    std::string name, method, target, header_lines;
    bool forwarded;
  };
  // Header names match in any letter case, but only the first X-Pelmor-Origin counts and a
  // non-empty wrong header decides even when the query is right; an empty header falls back to the
  // query, whose last pelmor_gate value counts.
  const Case cases[] = {
      {"no secret at all", "GET", "/_api/x", "", false},
      {"header with the secret", "GET", "/_api/x", "X-Pelmor-Origin: " + secret + "\r\n", true},
      {"header name in another letter case", "POST", "/_api/x",
       "x-PELMOR-origin: " + secret + "\r\n", true},
      {"empty header and the secret in the query", "GET", "/_api/x?pelmor_gate=" + secret,
       "X-Pelmor-Origin: \r\n", true},
      {"percent-encoded query secret", "GET",
       std::string("/_api/x?pelmor_gate=") + encoded_first + secret.substr(1),
       "", true},
      {"one character short", "GET", "/_api/x", "X-Pelmor-Origin: " + short_secret + "\r\n",
       false},
      {"one character wrong", "GET", "/_api/x?pelmor_gate=" + wrong_secret, "", false},
      {"one character too many", "GET", "/_api/x?pelmor_gate=" + secret + "0", "", false},
      {"a wrong header wins over a right query", "GET", "/_api/x?pelmor_gate=" + secret,
       "X-Pelmor-Origin: " + wrong_secret + "\r\n", false},
      {"the last query value counts", "GET",
       "/_api/x?pelmor_gate=" + secret + "&pelmor_gate=" + wrong_secret, "", false},
      {"a later header does not count", "GET", "/_api/x",
       "X-Pelmor-Origin: " + wrong_secret + "\r\nX-Pelmor-Origin: " + secret + "\r\n", false},
      {"the prefix test is case-sensitive", "POST", "/_API/x",
       "X-Pelmor-Origin: " + secret + "\r\n", false},
  };
  std::size_t expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = gate_.request(c.method, c.target, c.header_lines);
    if (c.forwarded) {
      ++expected_calls;
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "ok");
    } else if (c.target.starts_with("/_api")) {
      EXPECT_EQ(answer.raw,
                "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                "Connection: close\r\n\r\nForbidden");
    } else {
      EXPECT_EQ(answer.status, 405);
    }
    // Checked after each case, so one wrongly forwarded request fails the case that caused it.
    EXPECT_EQ(service_.requests().size(), expected_calls);
  }
}

TEST_F(ApiAccess, TheSecretParameterIsTakenOutOfTheForwardedTarget) {
  const std::string s = gate_.secret();
  struct Case {
    std::string target, forwarded;
  };
  // The parameter is cut out with the empty pieces around it, other parameters keep their
  // encoding, and the "?" goes when nothing is left.
  const Case cases[] = {
      {"/_api/events?a=1&pelmor_gate=" + s + "&&b=2", "/_api/events?a=1&b=2"},
      {"/_api/events?pelmor_gate=" + s, "/_api/events"},
      {"/_api/events?pelmor_gate=" + s + "&x=%2F&y", "/_api/events?x=%2F&y"},
      {"/_api/projects?x=1", "/_api/projects?x=1"},
      {"/_api/?&&", "/_api/"},
      {"/_api", "/_api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = gate_.request("GET", c.target, "X-Pelmor-Origin: " + s + "\r\n");
    ASSERT_EQ(answer.status, 200);
    // The base URL ends in "/_api", which stands for the target's own "/_api".
    EXPECT_EQ(service_.requests().back().target, c.forwarded);
  }
}

TEST_F(ApiAccess, ABodyCutShortByThePageIsForwardedAsReceived) {
  // Announces 10 body bytes, sends 4 and closes the write side; the service still gets those 4,
  // with Content-Length rewritten to match.
  test::RawClient client(gate_.port());
  client.send("POST /_api/upload HTTP/1.1\r\nX-Pelmor-Origin: " + gate_.secret() +
              "\r\nContent-Length: 10\r\n\r\nabcd");
  client.close_write();
  EXPECT_EQ(test::parse_answer(client.read_to_end()).status, 200);
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].body, "abcd");
  EXPECT_EQ(service_.requests()[0].header("content-length"), "4");
}

TEST_F(ApiAccess, ABodyInSeveralPiecesArrivesWhole) {
  const std::string body(100'000, 'x');
  test::RawClient client(gate_.port());
  // Headers and the 100,000-byte body go in separate sends, yet the service sees one request with
  // the whole body, method and content type intact.
  client.send("PUT /_api/blob HTTP/1.1\r\nX-Pelmor-Origin: " + gate_.secret() +
              "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  client.send(body);
  EXPECT_EQ(test::parse_answer(client.read_to_end()).status, 200);
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].method, "PUT");
  EXPECT_EQ(service_.requests()[0].body, body);
  EXPECT_EQ(service_.requests()[0].header("content-type"), "application/octet-stream");
}

}  // namespace
}  // namespace pelmor::gateway
