/*
 * Exercises claim_session, which trades a sign-in token for a session through a RunningGate's API
 * base, against a loopback HTTP service that answers every request with one fixed reply. Tests
 * check the request the service recorded, the gate's cookie jar (copied under its mutex) and the
 * cookie file the gate writes. The claim's time limit, and the address the view goes to
 * afterwards, are checked too.
 */
#include "auth/claim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gateway/running_gate.h"
#include "support/http_service.h"
#include "util/files.h"

namespace pelmor::auth {
namespace {

using namespace std::chrono_literals;

// A 32-character token passed through unchanged as the claim's query value.
constexpr std::string_view token = "0123456789abcdefABCDEF0123456789";

// A service that answers every call with `answer`, and a gate that calls it.
struct ClaimFixture {
  // The handler writes answer verbatim to each connection. The gate's API base is the service root
  // plus /_api/, so the claim path lands under /_api/.
  explicit ClaimFixture(std::string answer)
      : service([answer](const test::ServiceRequest&, int fd) { test::write_bytes(fd, answer); }),
        gate(service.base_url() + "/_api/") {}

  std::vector<gateway::Cookie> jar() const {
    // The jar is shared state, so this copies its entries while holding its mutex.
    std::lock_guard lock(gate.state().jar->mutex);
    return gate.state().jar->jar.entries;
  }

  test::HttpService service;
  gateway::RunningGate gate;
};

// Only one request is recorded, so the 302's Location is never fetched. Its Set-Cookie joins the
// jar after the existing cookie, and both are written to the cookie file in jar order.
TEST(Claim, ARedirectWithACookieSignsInWithoutFollowingIt) {
  ClaimFixture f(test::http_answer(
      302, "Found", {"Location: /elsewhere", "Set-Cookie: pelmor_session=abc; Path=/; HttpOnly"},
      "redirecting"));
  {
    // Cookies the jar already holds are not the claim's business.
    std::lock_guard lock(f.gate.state().jar->mutex);
    gateway::set_cookie(f.gate.state().jar->jar, "old", "1");
  }
  EXPECT_TRUE(claim_session(f.gate.state(), token));

  const auto requests = f.service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/_api/auth/desktop/claim?token=" + std::string(token));
  // The claim sends no cookie, origin or client header, even though the jar already holds a
  // cookie.
  for (const auto name : {"cookie", "origin", "x-pelmor-client"}) {
    EXPECT_FALSE(requests[0].header(name)) << name;
  }
  const auto jar = f.jar();
  ASSERT_EQ(jar.size(), 2u);
  EXPECT_EQ(jar[1].name, "pelmor_session");
  EXPECT_EQ(jar[1].value, "abc");
  EXPECT_EQ(util::read_file(f.gate.cookie_file()), R"([["old","1"],["pelmor_session","abc"]])");
}

// Success is any status from 200 to 399. The answer's cookie lands in the jar whatever the status,
// so a failed claim still keeps it.
TEST(Claim, AnyStatusFrom200To399SucceedsAndEveryOtherFailsButKeepsItsCookies) {
  struct Case {
    int status;
    bool signed_in;
  };
  for (const auto c : {Case{200, true}, Case{399, true}, Case{400, false}, Case{401, false},
                       Case{500, false}}) {
    ClaimFixture f(
        test::http_answer(c.status, "X", {"Set-Cookie: seen=" + std::to_string(c.status)}, ""));
    EXPECT_EQ(claim_session(f.gate.state(), token), c.signed_in) << c.status;
    const auto jar = f.jar();
    ASSERT_EQ(jar.size(), 1u) << c.status;
    EXPECT_EQ(jar[0].value, std::to_string(c.status));
  }
}

// Covers both an unreachable base and a service that accepts and never answers. The second must
// fail no sooner than about claim_time_limit and not 5 s past it.
TEST(Claim, FailsWhenNothingAnswersOrTheAnswerComesTooLate) {
  {
    // Nothing listens on the discard port.
    gateway::RunningGate gate(gateway::unused_api_base());
    EXPECT_FALSE(claim_session(gate.state(), token));
  }
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  test::HttpService silent([&](const test::ServiceRequest&, int) {
    std::unique_lock lock(mutex);
    // The handler blocks for up to 30 s so the claim hits its own limit first. After the claim
    // returns, done is set under the mutex and the handler is woken so the service can shut down
    // promptly.
    released.wait_for(lock, 30s, [&] { return done; });
  });
  gateway::RunningGate gate(silent.base_url() + "/_api");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(claim_session(gate.state(), token));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, claim_time_limit - 100ms);
  EXPECT_LT(waited, claim_time_limit + 5s);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  released.notify_all();
}

// Only the origin of the base is kept, with trailing slashes dropped. /dashboard is appended on
// success and the sign-in error address on failure.
TEST(Claim, TheViewGoesToTheDashboardOrTheSignInErrorOnTheGateOrigin) {
  EXPECT_EQ(after_claim_address("http://127.0.0.1:5000", true), "http://127.0.0.1:5000/dashboard");
  EXPECT_EQ(after_claim_address("http://127.0.0.1:5000//", false),
            "http://127.0.0.1:5000/auth/signin?error=desktop");
}

}  // namespace
}  // namespace pelmor::auth
