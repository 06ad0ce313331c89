#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "gateway/running_gate.h"
#include "support/http_service.h"
#include "support/stderr_capture.h"

namespace pelmor::gateway {
namespace {

std::size_t count_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder, ec), {}));
}

void answer_api(const test::ServiceRequest&, int fd) {
  test::write_bytes(fd, test::http_answer(200, "OK", {}, "api"));
}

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

// A client without the secret, or with a method or a path that the gate refuses, is answered
// from the head alone: the gate never waits for (or holds) the body it announced.
TEST(GateConnection, RefusesFromTheHeadWithoutWaitingForTheBody) {
  RunningGate gate;
  gate.add_file("index.html", "page");
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"POST /_api/x HTTP/1.1\r\n", 403},
      {"POST /_api/x HTTP/1.1\r\nX-Pelmor-Origin: " + gate.secret().substr(1) + "\r\n", 403},
      {"POST /dashboard HTTP/1.1\r\n", 405},
      {"GET /assets/missing.js HTTP/1.1\r\n", 404},
      {"GET /dashboard HTTP/1.1\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The body never comes: a gate that waited for it would answer only after its read
    // timeout, long past the client's guard time.
    const auto answer = gate.request(c.head + "Content-Length: 1000000\r\n\r\n");
    EXPECT_EQ(answer.status, c.status);
  }
}

// A client that sends its body while the gate refuses it must read the answer, not a reset:
// the gate ends its answer and reads the rest of what comes before it closes.
TEST(GateConnection, ARefusedClientStillSendingItsBodyReadsTheAnswer) {
  RunningGate gate;
  const std::string body(2 * 1024 * 1024, 'b');
  const std::string heads[] = {
      "POST /_api/upload HTTP/1.1\r\nX-Pelmor-Origin: " + gate.secret() +
          "\r\nContent-Length: 67108865\r\n\r\n",
      "POST /_api/upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    test::RawClient client(gate.port());
    // Sent whole before reading, as a browser uploads: a reset would fail the send.
    EXPECT_NO_THROW(client.send(head + body));
    client.close_write();
    const auto answer = test::parse_answer(client.read_to_end());
    EXPECT_TRUE(answer.status == 413 || answer.status == 403) << answer.raw;
    EXPECT_FALSE(client.was_reset());
  }
}

// Refused clients whose announced body never comes are drained without a worker: a crowd of
// them as large as the workers' bound leaves the page served while their drains still run.
TEST(GateConnection, RefusedClientsThatNeverSendTheirBodyHoldNoWorker) {
  GateLimits limits;
  limits.drain_time = std::chrono::milliseconds(10'000);
  limits.max_workers = 4;
  RunningGate gate(unused_api_base(), "https://web.pelmor.test/", limits);
  gate.add_file("index.html", "page");
  const auto descriptors_before = count_entries("/proc/self/fd");
  std::vector<std::unique_ptr<test::RawClient>> refused;
  for (std::size_t i = 0; i < 2 * limits.max_workers; ++i) {
    refused.push_back(std::make_unique<test::RawClient>(gate.port()));
    refused.back()->send("POST /_api/x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    refused.back()->read_until("Forbidden");
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gate.request("GET", "/dashboard").body, "page");
  // Answered while every refused connection was still being drained, not once a drain ended.
  EXPECT_GE(count_entries("/proc/self/fd"), descriptors_before + 2 * refused.size());
}

// A client with the secret that sends its body a byte at a time, each byte within the read
// timeout, is cut off when the body's own deadline passes.
TEST(GateConnection, ABodyThatTricklesInIsCutOffAtItsDeadline) {
  GateLimits limits;
  limits.body_deadline = std::chrono::milliseconds(1500);
  RunningGate gate(unused_api_base(), "https://web.pelmor.test/", limits);
  test::StderrCapture log;
  test::RawClient client(gate.port());
  client.send("POST /_api/x HTTP/1.1\r\nX-Pelmor-Origin: " + gate.secret() +
              "\r\nContent-Length: 1000\r\n\r\n");
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      try {
        client.send("x");
      } catch (const std::exception&) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::string answer;
  try {
    answer = client.read_to_end();
  } catch (const std::exception& error) {
    answer = error.what();
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(answer, "");
  EXPECT_EQ(log.text(), "pelmor origin: request body did not arrive in time\n");
}

// Many local connections that never send a byte hold neither threads nor the page's requests:
// they wait without a worker, the oldest make room for new ones, and every descriptor comes
// back once they close.
TEST(GateConnection, IdleCrowdsHoldNeitherThreadsNorThePagesRequests) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 4000u) << "too few descriptors allowed for this test";

  test::HttpService service(answer_api);
  RunningGate gate(service.base_url());
  gate.add_file("index.html", "page");
  const std::string api_call =
      "GET /_api/me HTTP/1.1\r\nX-Pelmor-Origin: " + gate.secret() + "\r\n\r\n";
  ASSERT_EQ(gate.request(api_call).body, "api");
  const auto descriptors_before = count_entries("/proc/self/fd");
  const auto threads_before = count_entries("/proc/self/task");

  std::vector<std::unique_ptr<test::RawClient>> idle;
  for (int i = 0; i < 1500; ++i) idle.push_back(std::make_unique<test::RawClient>(gate.port()));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(gate.request("GET", "/dashboard").body, "page");
    EXPECT_EQ(gate.request(api_call).body, "api");
  }
  EXPECT_LE(count_entries("/proc/self/task"), threads_before + GateLimits{}.max_workers);

  idle.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count_entries("/proc/self/fd") > descriptors_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The connections of the API call before the count may still have been closing when it was
  // taken, so fewer is fine; more is a leak.
  EXPECT_LE(count_entries("/proc/self/fd"), descriptors_before);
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

// Clients that ask for a big file and read none of it fill their sockets; they wait without a
// worker for room, so a crowd of them as large as the workers' bound leaves the page served.
// Those that read on get the whole file, and those that never do are closed at the write
// limit, giving back their descriptors.
TEST(GateConnection, ClientsThatReadNothingOfABigFileHoldNoWorker) {
  GateLimits limits;
  limits.write_timeout = std::chrono::milliseconds(10'000);
  limits.max_workers = 4;
  RunningGate gate(unused_api_base(), "https://web.pelmor.test/", limits);
  gate.add_file("index.html", "page");
  // Larger than the socket buffers of both ends can hold.
  const std::string bundle(16 * 1024 * 1024, 'b');
  gate.add_file("bundle.js", bundle);
  const auto descriptors_before = count_entries("/proc/self/fd");

  std::vector<std::unique_ptr<test::RawClient>> stalled;
  for (std::size_t i = 0; i < 2 * limits.max_workers; ++i) {
    stalled.push_back(std::make_unique<test::RawClient>(gate.port()));
    stalled.back()->send("GET /bundle.js HTTP/1.1\r\n\r\n");
    // A client that has said all it will say is as able to stall the answer.
    if (i % 2 == 1) stalled.back()->close_write();
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gate.request("GET", "/dashboard").body, "page");
  // The page was answered while every stalled answer was still open (its socket and its file),
  // not once the write limit had freed a worker.
  EXPECT_GE(count_entries("/proc/self/fd"), descriptors_before + 3 * stalled.size());
  const auto answer = test::parse_answer(stalled.front()->read_to_end());
  EXPECT_EQ(answer.header("content-length"), std::to_string(bundle.size()));
  EXPECT_TRUE(answer.body == bundle);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count_entries("/proc/self/fd") > descriptors_before + stalled.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only the clients' own ends are left.
  EXPECT_EQ(count_entries("/proc/self/fd"), descriptors_before + stalled.size());
}

// Each way of waiting keeps its own time limit, whatever waits beside it: a silent connection
// is closed at the read limit even behind an answer that may wait far longer to be read.
TEST(GateConnection, ASilentConnectionTimesOutBehindAStalledAnswer) {
  GateLimits limits;
  limits.read_timeout = std::chrono::milliseconds(1500);
  limits.write_timeout = std::chrono::milliseconds(120'000);
  RunningGate gate(unused_api_base(), "https://web.pelmor.test/", limits);
  gate.add_file("bundle.js", std::string(16 * 1024 * 1024, 'b'));
  test::RawClient stalled(gate.port());
  stalled.send("GET /bundle.js HTTP/1.1\r\n\r\n");
  stalled.read_until("\r\n\r\n");
  test::RawClient silent(gate.port());
  EXPECT_EQ(silent.read_to_end(), "");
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
