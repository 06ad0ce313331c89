#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "gateway/running_gate.h"
#include "support/stderr_capture.h"

namespace pelmor::gateway {
namespace {

TEST(GateConnection, BrokenRequestsAreClosedUnansweredAndLogged) {
  struct Case {
    std::string_view name, bytes, log;
  };
  const Case cases[] = {
      {"head not complete in the first read", "GET /dashboard HTTP/1.1\r\nHost: x\r\n",
       "pelmor origin: incomplete http header\n"},
      {"fewer than four bytes", "GE", "pelmor origin: incomplete http header\n"},
      {"head that is not UTF-8", "GET /\xff\xfe HTTP/1.1\r\n\r\n",
       "pelmor origin: http header is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningGate gate;
    gate.add_file("index.html", "page");
    test::StderrCapture log;
    // The gate writes its log line before it closes the connection, so the line is there by
    // the time the client sees the end.
    EXPECT_EQ(gate.request(c.bytes).raw, "");
    EXPECT_EQ(log.text(), c.log);
  }
}

TEST(GateConnection, ConnectionClosedBeforeAnyByteIsNotLogged) {
  RunningGate gate;
  test::StderrCapture log;
  {
    test::RawClient client(gate.port());
    client.close_write();
    EXPECT_EQ(client.read_to_end(), "");
  }
  EXPECT_EQ(log.text(), "");
}

TEST(GateConnection, OversizedBodyIsRefusedBeforeItIsRead) {
  RunningGate gate;
  gate.add_file("index.html", "page");
  // The client declares a body far beyond the bound and sends none of it: the answer must not
  // wait for it.
  for (const auto target : {"/_api/upload", "/dashboard"}) {
    SCOPED_TRACE(target);
    const auto answer = gate.request(std::string("POST ") + target +
                                     " HTTP/1.1\r\nX-Pelmor-Origin: " + gate.secret() +
                                     "\r\nContent-Length: 67108865\r\n\r\n");
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.reason, "Payload Too Large");
    EXPECT_EQ(answer.header("content-type"), "text/plain");
    EXPECT_EQ(answer.body, "Payload Too Large");
  }
}

TEST(GateConnection, IdleConnectionsDoNotHoldUpOthers) {
  RunningGate gate;
  gate.add_file("index.html", "page");
  // Fifty pages that connect and say nothing each hold a connection for the whole read
  // timeout; a gate that served one connection at a time would leave the next request waiting
  // behind them well past the client's guard time.
  std::vector<std::unique_ptr<test::RawClient>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<test::RawClient>(gate.port()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gate.request("GET", "/dashboard").body, "page");
}

TEST(StartGate, GivesEachStartItsOwnPortAndSecret) {
  RunningGate first;
  RunningGate second;
  EXPECT_TRUE(first.state().origin.starts_with("http://127.0.0.1:"));
  EXPECT_NE(first.port(), second.port());
  for (const auto* gate : {&first, &second}) {
    EXPECT_EQ(gate->secret().size(), 64u);
    EXPECT_EQ(gate->secret().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(first.secret(), second.secret());
}

TEST(StartGate, DoesNotStartWithoutTheSystemRandomSource) {
  test::TempDir ui;
  test::TempDir data;
  test::StderrCapture log;
  const auto gate = start_gate(
      ui.path(), "https://web.pelmor.test",
      GateOptions{.cookie_file = data / "session-cookies.json",
                  .api_base = unused_api_base(),
                  .random_source = [](unsigned char*, std::size_t)
                      -> std::expected<void, std::string> { return std::unexpected("no entropy"); },
                  .limits = {}});
  EXPECT_EQ(gate, nullptr);
  EXPECT_EQ(log.text(), "pelmor ui dir: " + ui.path().string() + "\npelmor origin: no entropy\n");
}

TEST(StartGate, LoadsTheJarFromTheCookieFile) {
  test::TempDir ui;
  test::TempDir data;
  std::ofstream(data / "session-cookies.json") << R"([["sid","abc"],["empty",""]])";
  const auto gate = start_gate(ui.path(), "https://web.pelmor.test",
                               GateOptions{.cookie_file = data / "session-cookies.json",
                                           .api_base = unused_api_base(),
                                           .random_source = util::random_bytes,
                                           .limits = {}});
  ASSERT_NE(gate, nullptr);
  std::lock_guard lock(gate->jar->mutex);
  EXPECT_EQ(cookie_header_value(gate->jar->jar), "sid=abc");
}

}  // namespace
}  // namespace pelmor::gateway
