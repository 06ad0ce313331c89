/*
 * Checks the connectivity probe against a real loopback socket, then the switching between the app
 * view and the offline view using the harness. probe_service counts any HTTP answer as reachable.
 * go_offline and go_online act only on a change of state, and the offline page's retry address
 * probes on a spawned task. The result comes back through a posted main-thread callback, and the
 * connectivity monitor reschedules its single timer after each probe.
 */
#include "app/offline.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app_harness.h"

namespace pelmor::app {
namespace {

using namespace std::chrono_literals;
using test::AppHarness;
using Script = std::pair<std::string, std::string>;

// A listening socket on 127.0.0.1 with a port chosen by the system.
class LoopbackListener {
 public:
  // The zeroed address leaves the port at 0, so bind picks a free port, and getsockname reads it
  // back. A failure only records a test failure, and construction still goes on.
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  // Joining first keeps the server thread from using a descriptor that has already been closed.
  ~LoopbackListener() {
    if (server_.joinable()) server_.join();
    ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/_api"; }

  // Answers one request with `response` once its head has arrived.
  void answer_once(std::string response) {
    // The thread reads only until the blank line that ends the request head, then writes the whole
    // response and closes. received_ is written here and read only after the join in received().
    server_ = std::thread([this, response = std::move(response)] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        // End of stream or a read error stops reading early, but the response is still sent.
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      received_ = request;
      static_cast<void>(::write(client, response.data(), response.size()));
      ::close(client);
    });
  }

  // This blocks until the server thread finishes, so it returns the full request head, or an empty
  // string if no request came.
  const std::string& received() {
    if (server_.joinable()) server_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread server_;
  std::string received_;
};

// Error statuses and a redirect to port 1, where nothing listens, still count as reachable. The
// probe must send a plain GET for the URL's path.
TEST(ProbeService, AnyHttpAnswerMeansReachable) {
  const std::string answers[] = {
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: close\r\n\r\noops!",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
  };
  for (const auto& answer : answers) {
    LoopbackListener server;
    server.answer_once(answer);
    EXPECT_TRUE(probe_service(server.url())) << answer;
    EXPECT_TRUE(server.received().starts_with("GET /_api HTTP/1.1\r\n")) << server.received();
  }
}

// The listener is destroyed at the end of the block, so nothing listens on its port any more.
// Malformed, non-http, empty and relative URLs are unreachable too.
TEST(ProbeService, NoAnswerMeansUnreachable) {
  std::string closed_port;
  {
    LoopbackListener gone;
    closed_port = gone.url();
  }
  const std::string cases[] = {closed_port, "not a url", "ftp://127.0.0.1/_api", "", "/_api"};
  for (const auto& url : cases) EXPECT_FALSE(probe_service(url)) << url;
}

// listen() is called but accept() never is, so the connection is completed from the backlog and no
// answer ever comes. The 200 ms argument bounds the wait.
TEST(ProbeService, GivesUpOnAServerThatNeverAnswers) {
  // The kernel completes the connection, but nobody ever reads the request.
  LoopbackListener silent;
  EXPECT_FALSE(probe_service(silent.url(), 200ms));
}

// An empty response followed by a close counts as no answer.
TEST(ProbeService, ClosedWithoutAnAnswerIsUnreachable) {
  LoopbackListener server;
  server.answer_once("");
  EXPECT_FALSE(probe_service(server.url()));
}

// Each test starts with a window and an app view, so go_offline has something to hide.
class OfflineTest : public ::testing::Test {
 protected:
  OfflineTest() {
    h.shell.window_exists = true;
    h.shell.views["app"] = {};
  }
  AppHarness h;
};

// An existing splash view blocks the switch completely: no shell calls, and offline_shown stays
// false.
TEST_F(OfflineTest, NothingChangesWhileTheSplashIsUp) {
  h.shell.views["splash"] = {};
  go_offline(h.app);
  EXPECT_TRUE(h.shell.calls.empty());
  EXPECT_FALSE(h.app.state.offline_shown);
}

// Repeated calls in the same direction do nothing after the first. The offline view is added once
// and reused, so the second go_offline shows it again without add_view.
TEST_F(OfflineTest, EachDirectionActsOnceAndTheOfflineViewIsKept) {
  go_online(h.app);
  EXPECT_TRUE(h.shell.calls.empty()) << "online while never offline";

  go_offline(h.app);
  go_offline(h.app);
  EXPECT_EQ(h.shell.calls, (std::vector<std::string>{"hide_view app", "add_view offline",
                                                     "show_view offline", "focus_view offline"}));
  EXPECT_EQ(h.shell.views["offline"].options.url, shell::packaged_page_url("offline.html"));

  h.shell.calls.clear();
  go_online(h.app);
  go_online(h.app);
  EXPECT_EQ(h.shell.calls, (std::vector<std::string>{"hide_view offline", "show_view app",
                                                     "focus_view app"}));

  h.shell.calls.clear();
  go_offline(h.app);
  EXPECT_EQ(h.shell.calls, (std::vector<std::string>{"hide_view app", "show_view offline",
                                                     "focus_view offline"}));
}

// The size is the physical inner size divided by the scale, for example 2560×1600 at 2.0 gives
// 1280×800. A missing scale uses the size unchanged, and a missing inner size gives 1280×800
// whatever the scale.
TEST_F(OfflineTest, OfflineViewTakesTheWindowsLogicalSize) {
  struct Case {
    std::optional<shell::PhysicalSize> inner;
    std::optional<double> scale;
    double width, height;
  };
  const Case cases[] = {
      {shell::PhysicalSize{2560, 1600}, 2.0, 1280, 800},
      {shell::PhysicalSize{1000, 700}, std::nullopt, 1000, 700},
      {std::nullopt, 2.0, 1280, 800},
      {std::nullopt, std::nullopt, 1280, 800},
  };
  for (const auto& c : cases) {
    // A fresh harness per case keeps the fixture's window and view out of it.
    AppHarness fresh;
    fresh.shell.window_exists = true;
    fresh.shell.inner_size = c.inner;
    fresh.shell.scale = c.scale;
    go_offline(fresh.app);
    ASSERT_TRUE(fresh.shell.has_view("offline"));
    EXPECT_EQ(fresh.shell.views["offline"].width, c.width);
    EXPECT_EQ(fresh.shell.views["offline"].height, c.height);
  }
}

// Without a window no offline view is made. When add_view fails, the state is still marked
// offline.
TEST_F(OfflineTest, NoOfflineViewWithoutAWindowOrWhenCreationFails) {
  h.shell.window_exists = false;
  go_offline(h.app);
  EXPECT_FALSE(h.shell.has_view("offline"));
  EXPECT_FALSE(h.shell.views["app"].visible);

  AppHarness failing;
  failing.shell.window_exists = true;
  failing.shell.fail_add_view = true;
  go_offline(failing.app);
  EXPECT_FALSE(failing.shell.has_view("offline"));
  EXPECT_TRUE(failing.app.state.offline_shown);
}

// The offline view's policy allows ordinary addresses. The retry address, with or without a
// trailing slash, is denied and only spawns a task. The probe of base + "/_api" runs when the
// spawned task runs, and its result is applied only when posted work runs. A failure adds the
// 'fail' class to the offline page, and a success goes back online.
TEST_F(OfflineTest, RetryFromTheOfflinePageProbesOffTheMainThread) {
  go_offline(h.app);
  const auto policy = h.shell.views["offline"].options.on_navigation;
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy("https://anywhere.example/"), shell::Navigation::allow);
  EXPECT_TRUE(h.spawned.empty());

  h.reachable = false;
  EXPECT_EQ(policy("pelmor://offline/retry"), shell::Navigation::deny);
  EXPECT_TRUE(h.probed.empty()) << "probed on the main thread";
  h.run_spawned();
  EXPECT_EQ(h.probed, std::vector<std::string>{"https://web.example/_api"});
  h.shell.run_posted();
  ASSERT_EQ(h.shell.scripts.size(), 1u);
  EXPECT_EQ(h.shell.scripts[0], Script(
                                    "offline", "document.documentElement.classList.add('fail')"));
  EXPECT_TRUE(h.app.state.offline_shown);

  h.reachable = true;
  EXPECT_EQ(policy("pelmor://offline/retry/"), shell::Navigation::deny);
  h.run_spawned();
  h.shell.run_posted();
  EXPECT_FALSE(h.app.state.offline_shown);
  EXPECT_TRUE(h.shell.views["app"].visible);
  EXPECT_FALSE(h.shell.views["offline"].visible);
}

// The first probe waits 2 s and each later one 6 s. Exactly one timer is pending after every run,
// whether that run went offline or back online.
TEST_F(OfflineTest, MonitorProbesAfterTwoSecondsThenEverySix) {
  start_connectivity_monitor(h.app);
  ASSERT_EQ(h.timers.size(), 1u);
  EXPECT_EQ(h.timers[0].delay, 2s);
  EXPECT_TRUE(h.probed.empty());

  h.reachable = false;
  h.run_next_timer();
  EXPECT_EQ(h.probed.size(), 1u);
  h.shell.run_posted();
  EXPECT_TRUE(h.app.state.offline_shown);
  ASSERT_EQ(h.timers.size(), 1u);
  EXPECT_EQ(h.timers[0].delay, 6s);

  h.reachable = true;
  h.run_next_timer();
  h.shell.run_posted();
  EXPECT_FALSE(h.app.state.offline_shown);
  EXPECT_EQ(h.timers.size(), 1u) << "the monitor stopped";
}

}  // namespace
}  // namespace pelmor::app
