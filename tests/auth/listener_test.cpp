/*
 * Tests the local sign-in listener by sending raw bytes to the port start_sign_in_listener opens.
 * Each accepted token goes to the given callback, which records it for the test. Only a target of
 * /ok whose first token value has the right form gets the signed-in page; everything else gets one
 * fixed 404. A silent client is dropped after about two seconds, and a client that hangs up does
 * not stop the listener.
 */
#include "auth/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "support/http_client.h"

namespace pelmor::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view token = "0123456789abcdefABCDEF0123456789";

// A listener of its own per test, recording the tokens it hands on.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback and tokens() both take mutex_, so the test reads a complete copy of what has
    // been handed on.
    const auto opened = start_sign_in_listener([this](std::string received) {
      std::lock_guard lock(mutex_);
      tokens_.push_back(std::move(received));
    });
    // If no port opens, the listener's error text appears in the failure.
    ASSERT_TRUE(opened) << opened.error();
    port_ = *opened;
  }

  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

  test::HttpAnswer request(std::string_view bytes) { return test::exchange(port_, bytes); }

  std::uint16_t port_ = 0;

 private:
  std::mutex mutex_;
  std::vector<std::string> tokens_;
};

// Builds the expected response head: HTTP/1.1 status line, HTML content type, Connection: close
// and the body length.
std::string head_of(std::string_view status, std::size_t length) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST_F(Listener, AnswersAGoodTokenWithThePageAndHandsItOnUnchanged) {
  ASSERT_NE(port_, 0);
  const auto answer = request("GET /ok?token=" + std::string(token) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Pinning the page length keeps the expected Content-Length of 264 in step with the page text.
  EXPECT_EQ(signed_in_page.size(), 264u);
  EXPECT_EQ(answer.raw, head_of("200 OK", 264) + std::string(signed_in_page));
  // The answer ends only once the token has been handed on.
  EXPECT_EQ(tokens(), std::vector<std::string>{std::string(token)});
}

// The refused cases are a token one character short or long, and a same-length token with a
// character that is not allowed. Also refused: a trailing slash or upper-case path, a bad first
// token followed by a good one, no token, no target, a target pushed onto the next header line, an
// empty line and non-text bytes. Each gets the same 9-byte body, and no token is handed on.
TEST_F(Listener, RefusesEveryRequestWithoutOneGoodTokenAtOk) {
  const std::string t(token);
  const std::string refused[] = {
      "GET /ok?token=" + t.substr(1) + " HTTP/1.1\r\n\r\n",
      "GET /ok?token=" + t + "a HTTP/1.1\r\n\r\n",
      "GET /ok?token=" + t.substr(1) + "x HTTP/1.1\r\n\r\n",
      "GET /ok/?token=" + t + " HTTP/1.1\r\n\r\n",
      "GET /OK?token=" + t + " HTTP/1.1\r\n\r\n",
      "GET /ok?token=nope&token=" + t + " HTTP/1.1\r\n\r\n",
      "GET /ok HTTP/1.1\r\n\r\n",
      "GET\r\n\r\n",
      "GET \r\nHost: x /ok?token=" + t + "\r\n\r\n",
      "\r\n",
      "GET \xff\xfe HTTP/1.1\r\n\r\n",
  };
  for (const auto& bytes : refused) {
    const auto answer = request(bytes);
    EXPECT_EQ(answer.raw, head_of("404 Not Found", 9) + "Not found") << bytes;
  }
  EXPECT_TRUE(tokens().empty());
}

// The method and protocol are ignored. When two tokens are present the first is handed on, and
// tokens arrive in request order.
TEST_F(Listener, LooksOnlyAtTheTargetSoAPostAndTheFirstOfTwoTokensCount) {
  const std::string t(token);
  const std::string second = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(request("POST /ok?token=" + t + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc").status,
            200);
  EXPECT_EQ(request("GET /ok?token=" + second + "&token=" + t + " HTTP/1.0\r\n\r\n").status,
            200);
  // A bare line without a protocol still has its target.
  EXPECT_EQ(request("GET /ok?token=" + t + "\n").status, 200);
  EXPECT_EQ(tokens(), (std::vector<std::string>{t, second, t}));
}

// The silent client reads nothing once dropped, at least about 1.9 s after it connected. Only then
// does the queued client get its 200.
TEST_F(Listener, DropsAClientThatSendsNothingAfterTwoSecondsAndThenServesTheNext) {
  test::RawClient silent(port_);
  const auto connected = std::chrono::steady_clock::now();
  // Waiting behind the silent one: connections are served one at a time.
  test::RawClient next(port_);
  next.send("GET /ok?token=" + std::string(token) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 1900ms);
  EXPECT_EQ(test::parse_answer(next.read_to_end()).status, 200);
  EXPECT_EQ(tokens(), std::vector<std::string>{std::string(token)});
}

// The client sends a good token and closes before reading. Its token is still handed on, and the
// next request gets its normal 404.
TEST_F(Listener, GoesOnWhenAClientHangsUpBeforeItsAnswer) {
  {
    test::RawClient gone(port_);
    gone.send("GET /ok?token=" + std::string(token) + " HTTP/1.1\r\n\r\n");
  }
  // The sign-in goes on without the page; the next client is served as usual.
  EXPECT_EQ(request("GET /nothing HTTP/1.1\r\n\r\n").status, 404);
  EXPECT_EQ(tokens(), std::vector<std::string>{std::string(token)});
}

}  // namespace
}  // namespace pelmor::auth
