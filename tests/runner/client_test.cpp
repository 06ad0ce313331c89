// The hub session against a real WebSocket hub on loopback, with shortened timings.
#include "runner/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <mutex>
#include <thread>

#include "engine/build_state.h"
#include "engine/command.h"
#include "runner/enrollment.h"
#include "support/env.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"
#include "util/files.h"

namespace pelmor::runner {
namespace {

using namespace std::chrono_literals;
using test::TestHub;

// The exact text expected for each message the runner sends on its own while the hub says nothing.
constexpr std::string_view heartbeat = R"({"type":"heartbeat"})";

// Waits until `condition` holds, checking every few milliseconds; false after a generous limit.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline, so one that becomes true just as time runs out
  // still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one character past each match; the tests count whole log lines ending in a
  // newline, so each line is counted once.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Builds a RunnerContext whose callbacks record into this object and runs run_runner_client on a
// thread of its own; that thread calls the callbacks while the test reads what they recorded, so
// the shared members sit behind mutex_.
class Runner {
 public:
  // The lambdas capture this and context.flags points at a member, so a Runner must stay where it
  // was built.
  explicit Runner(std::string api_base) : api_base_(std::move(api_base)) {
    context.flags = &flags;
    // Read without the lock: tests change data_folder only before start.
    context.data_folder = [this] { return data_folder; };
    context.api_base = [this] {
      std::lock_guard lock(mutex_);
      return api_base_;
    };
    context.set_tooltip = [this](std::string text) {
      std::lock_guard lock(mutex_);
      tooltips_.push_back(std::move(text));
    };
    // busy is atomic so a test can flip it while the runner thread polls build_busy.
    context.build_busy = [this] { return busy.load(); };
    // Called once per connection; the list lets a test reach the sender of the current connection
    // and of ended ones.
    context.on_connected = [this](const OutboxSender& sender) {
      std::lock_guard lock(mutex_);
      senders_.push_back(sender);
    };
    // Waits shortened so a test takes seconds; the heartbeat and dead-link clocks are far
    // away unless a test brings them near.
    context.timings.retry_slice = 20ms;
    // With heartbeat 600s, ping 600s and dead 1200s these clocks never fire within a test unless
    // it shortens them before start.
    context.timings.heartbeat = 600s;
    context.timings.ping_after = 600s;
    context.timings.dead_after = 1200s;
  }
  // Resetting the jthread requests stop and joins it, so the runner thread has ended before any
  // member it uses is destroyed.
  ~Runner() { thread_.reset(); }

  void start() {
    // std::jthread passes its own stop_token as the first argument, which becomes the runner
    // loop's stop.
    thread_.emplace([this](std::stop_token stop) { run_runner_client(context, stop); });
  }
  // What runner_enroll does: the token on disk, then a new generation.
  void enroll(std::string_view token) {
    ASSERT_TRUE(save_runner_token(data_folder, token));
    // The second-enrollment tests rely on this new generation to make a running session reconnect
    // with the new token.
    start_runner(flags, [] {});
  }
  void set_api_base(std::string base) {
    std::lock_guard lock(mutex_);
    api_base_ = std::move(base);
  }
  std::vector<std::string> tooltips() {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }
  std::vector<OutboxSender> senders() {
    std::lock_guard lock(mutex_);
    return senders_;
  }
  std::string log() const { return stderr_.text(); }

  test::TempDir data;
  // Declared after data, which it is initialised from; a test resets it to have no data folder at
  // all.
  std::optional<std::filesystem::path> data_folder = data.path();
  std::atomic<bool> busy{false};
  RunnerFlags flags;
  RunnerContext context;

 private:
  test::StderrCapture stderr_;
  std::mutex mutex_;
  std::string api_base_;
  std::vector<std::string> tooltips_;
  std::vector<OutboxSender> senders_;
  std::optional<std::jthread> thread_;
};

TEST(RunnerSession, ConnectsWithTheTokenInTheQueryAndAnswersStop) {
  TestHub hub;
  Runner runner(hub.api_base("/_api/"));
  runner.enroll("  a b+c\n");
  runner.start();
  ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));
  // The token is trimmed of surrounding whitespace, its inner space becomes + and its + becomes
  // %2B; the trailing slash of /_api/ gives no double slash before runner.
  EXPECT_EQ(hub.targets(), (std::vector<std::string>{"/_api/runner/ws?token=a+b%2Bc"}));

  // Clears any stop request left over from earlier tests, so the true read below comes from the
  // hub's stop.
  static_cast<void>(engine::take_stop_request());
  hub.send_text(R"({"op":"stop","requestId":"r1","type":"request"})");
  EXPECT_EQ(hub.wait_received(1), R"({"ok":true,"payload":{},"requestId":"r1","type":"result"})");
  EXPECT_TRUE(engine::take_stop_request());
  // The tooltip reads Pelmor while build_busy returns false and Building once it returns true.
  EXPECT_TRUE(eventually([&] { return !runner.tooltips().empty(); }));
  EXPECT_EQ(runner.tooltips().front(), "Pelmor");
  runner.busy = true;
  EXPECT_TRUE(eventually([&] { return runner.tooltips().back() == "Building"; }));
  // Neither the token nor the hub's address ever reaches the log.
  EXPECT_EQ(runner.log().find("token"), std::string::npos);
  EXPECT_EQ(runner.log().find("127.0.0.1"), std::string::npos);
}

TEST(RunnerSession, AnswersRequestsInOrderAndIgnoresWhatNeedsNoAnswer) {
  TestHub hub;
  Runner runner(hub.api_base());
  runner.enroll("t");
  runner.start();
  ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));
  // Only three of these frames get results: no reply names bin, so the binary frame goes
  // unanswered. The replies come in request order, the engine_status one with an empty requestId.
  // The ping gets a pong.
  hub.send({TestHub::Frame::Kind::binary, R"({"op":"stop","requestId":"bin"})"});
  hub.send_text("not json");
  hub.send_text(R"({"op":"stop"})");
  hub.send_text(R"({"op":"engine_status"})");
  hub.send({TestHub::Frame::Kind::ping, "p-1"});
  hub.send_text(R"({"op":"git_head","requestId":"r2"})");
  ASSERT_TRUE(hub.wait_for([&] { return hub.received().size() >= 3; }));
  EXPECT_EQ(hub.received(),
            (std::vector<std::string>{
                R"({"error":"That request was ignored.","ok":false,"type":"result"})",
                R"({"ok":true,"payload":{"installed":false,"version":null},"requestId":"","type":"result"})",
                R"({"error":"Pick a folder first.","ok":false,"requestId":"r2","type":"result"})"}));
  ASSERT_TRUE(hub.wait_for([&] { return !hub.pongs().empty(); }));
  // The pong carries the ping's payload unchanged.
  EXPECT_EQ(hub.pongs(), (std::vector<std::string>{"p-1"}));
}

// A hostile hub nests its arguments deeper than any stack: the request is still answered by
// its checks, and the session goes on.
TEST(RunnerSession, ADeeplyNestedRequestIsAnsweredLikeAnyOther) {
  TestHub hub;
  Runner runner(hub.api_base());
  runner.enroll("t");
  runner.start();
  ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));
  // 200 000 opening {"a": and as many closing braces around a 1; the last } below closes the
  // request object itself.
  constexpr std::size_t depth = 200'000;
  std::string nested;
  for (std::size_t i = 0; i < depth; ++i) nested += R"({"a":)";
  nested += "1" + std::string(depth, '}');
  hub.send_text(R"({"op":"git_head","requestId":"deep","args":)" + nested + "}");
  hub.send_text(R"({"op":"stop","requestId":"after"})");
  EXPECT_EQ(hub.wait_received(1),
            R"({"error":"Pick a folder first.","ok":false,"requestId":"deep","type":"result"})");
  // The request after it is answered too, and a single connection shows the session was never
  // dropped and rebuilt.
  EXPECT_EQ(hub.wait_received(2), R"({"ok":true,"payload":{},"requestId":"after","type":"result"})");
  EXPECT_EQ(hub.connections(), 1);
}

TEST(RunnerSession, SendsHeartbeatsWhileTheHubIsSilent) {
  TestHub hub;
  Runner runner(hub.api_base());
  // Changed before start, while no other thread reads the context.
  runner.context.timings.heartbeat = 400ms;
  runner.enroll("t");
  runner.start();
  ASSERT_TRUE(hub.wait_for([&] { return hub.received().size() >= 3; }));
  const auto texts = hub.received();
  const auto times = hub.received_at();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(texts[i], heartbeat);
  // Never sooner than the interval (the clock of arrival may squeeze one a little).
  EXPECT_GE(times[2] - times[1], 300ms);
  // No reconnect happened between the heartbeats.
  EXPECT_EQ(hub.connections(), 1);
}

TEST(RunnerSession, QueuedTextsReachTheHubInOrderAndEndWithTheirConnection) {
  TestHub hub;
  Runner runner(hub.api_base());
  runner.enroll("t");
  runner.start();
  // A recorded sender means the first connection has been made.
  ASSERT_TRUE(eventually([&] { return runner.senders().size() == 1; }));
  const auto sender = runner.senders().front();
  constexpr int per_thread = 500;
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      // Each worker uses its own copy, so copies of one sender used from several threads at once
      // are exercised.
      const OutboxSender mine = sender;
      for (int i = 0; i < per_thread; ++i) {
        EXPECT_TRUE(mine.send(R"({"i":)" + std::to_string(i) + R"(,"w":)" + std::to_string(w) + "}"));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  ASSERT_TRUE(hub.wait_for([&] { return hub.received().size() >= 3 * per_thread; }));
  int next[3] = {0, 0, 0};
  for (const auto& text : hub.received()) {
    const auto message = nlohmann::json::parse(text);
    // next[w] is the index expected next from worker w and post-increment moves it on, so message
    // i of worker w must follow 0..i-1 of the same worker, while different workers may interleave.
    EXPECT_EQ(message.at("i").get<int>(), next[message.at("w").get<int>()]++) << text;
  }

  runner.enroll("t");  // the connection ends; its sender with it
  ASSERT_TRUE(eventually([&] { return runner.senders().size() == 2; }));
  // A sender of the ended connection reports failure instead of delivering.
  EXPECT_FALSE(sender.send("late"));
  EXPECT_TRUE(runner.senders().back().send("fresh"));
  // wait_received counts from 1: the 1500 worker messages came first, so fresh is message 1501.
  EXPECT_EQ(hub.wait_received(3 * per_thread + 1), "fresh");
}

TEST(RunnerSession, ASecondEnrollmentReconnectsAtOnceWithoutALine) {
  TestHub hub;
  Runner runner(hub.api_base());
  runner.enroll("first");
  runner.start();
  ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));
  runner.enroll("second");
  ASSERT_TRUE(hub.wait_for([&] { return hub.connections() == 2; }));
  // Each enrollment's token appears in its own upgrade target, in enrollment order.
  EXPECT_EQ(hub.targets(), (std::vector<std::string>{"/_api/runner/ws?token=first",
                                                     "/_api/runner/ws?token=second"}));
  EXPECT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));
  // Reconnecting for a new enrollment writes nothing to the log.
  EXPECT_EQ(runner.log(), "");
}

// A build command started while connected must not inherit the hub's socket: it would keep an
// ended connection open at the hub beside the new one, and could write into the session.
TEST(RunnerSession, ACommandRunningMeanwhileDoesNotKeepAnEndedConnectionOpen) {
  TestHub hub;
  Runner runner(hub.api_base());
  runner.enroll("first");
  runner.start();
  ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));
  static_cast<void>(engine::take_stop_request());
  std::jthread command([&] {
    // The command writes a marker file, then sleeps for two minutes.
    static_cast<void>(engine::run_command(runner.data.path(), "touch started && sleep 120", 300));
  });
  // Waits for the marker so the command's shell is running before the connection is replaced.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runner.data / "started"); }));
  runner.enroll("second");
  // Two connections with one open means the first was closed at the hub while the command's
  // process was still alive.
  EXPECT_TRUE(hub.wait_for([&] { return hub.connections() == 2 && hub.open_sessions() == 1; },
                           std::chrono::seconds(20)));
  // Called while the command thread is still sleeping, before the jthread destructor joins it.
  stop_all_builds();
}

TEST(RunnerSession, ARejectedTokenIsDeletedAndTheNextEnrollmentIsServedAtOnce) {
  for (const int status : {401, 403}) {
    SCOPED_TRACE(status);
    TestHub hub;
    hub.reject_status = status;
    Runner runner(hub.api_base());
    runner.enroll("old");
    runner.start();
    // A 401 or 403 at the upgrade deletes the stored token.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(runner.data / "runner-token"); }));
    // Two no token lines show the cycle ran again after the deletion instead of stopping.
    ASSERT_TRUE(eventually([&] { return count(runner.log(), "pelmor runner: no token\n") >= 2; }));
    EXPECT_TRUE(runner.log().starts_with(
        "pelmor runner: This computer isn't signed in for builds. Open Pelmor and connect this "
        "computer again.\npelmor runner: no token\n"));
    // The hub accepts again, and the new enrollment connects without waiting out a retry.
    hub.reject_status = 0;
    runner.enroll("new");
    ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));
    EXPECT_EQ(hub.targets().back(), "/_api/runner/ws?token=new");
  }
}

TEST(RunnerSession, EveryFailureBeforeServingHasItsLineAndTheCycleRetries) {
  TestHub hub;
  // A port that was open a moment ago and is closed now.
  const auto closed_port = [] {
    // The hub is destroyed when the lambda returns, so its port no longer listens.
    TestHub gone;
    return gone.api_base();
  }();
  struct Case {
    const char* name;
    std::function<void(Runner&)> arrange;
    std::string line;
    // Only the no token case loses its file, through its own arrange step; no failure here, a
    // blank token included, deletes it.
    bool token_kept;
  } cases[] = {
      {"no data folder", [](Runner& r) { r.data_folder.reset(); }, "no app dir", true},
      {"no token", [](Runner& r) { std::filesystem::remove(r.data / "runner-token"); },
       "no token", false},
      {"blank token", [](Runner& r) { r.enroll(" \n "); }, "no token", true},
      {"neither scheme", [](Runner& r) { r.set_api_base("ftp://127.0.0.1/_api"); },
       "bad api url", true},
      {"nobody listening", [&](Runner& r) { r.set_api_base(closed_port); },
       "Couldn't reach Pelmor from this computer.", true},
      {"other status", [&](Runner&) { hub.reject_status = 500; },
       "Couldn't connect this computer.", true},
      {"redirect, not followed", [&](Runner&) { hub.reject_status = 302; },
       "Couldn't connect this computer.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner(hub.api_base());
    runner.enroll("t");
    c.arrange(runner);
    runner.start();
    const std::string line = "pelmor runner: " + c.line + "\n";
    // Two of the same line show the failure came again on the next cycle.
    ASSERT_TRUE(eventually([&] { return count(runner.log(), line) >= 2; }));
    // Every runner line is this one, so no other failure was logged along the way.
    EXPECT_EQ(count(runner.log(), "pelmor runner: "), count(runner.log(), line));
    EXPECT_EQ(std::filesystem::exists(runner.data / "runner-token"), c.token_kept);
  }
}

// A peer that takes the connection but never answers the TLS hello or the upgrade request
// would hold the runner thread for good; it is given up like a silent hub, and the cycle retries.
TEST(RunnerSession, APeerThatNeverAnswersTheHandshakeIsGivenUp) {
  TestHub mute;
  // This hub takes the connection but never answers the upgrade request.
  mute.mute_upgrade = true;
  // Listens, so the connection is made, but never accepts it: the TLS hello goes unanswered.
  boost::asio::io_context io;
  // The endpoint constructor opens, binds and listens on a port the system picks, so the system
  // completes the TCP handshake though nothing accepts.
  boost::asio::ip::tcp::acceptor never_accepts(
      io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string tls_base =
      "https://127.0.0.1:" + std::to_string(never_accepts.local_endpoint().port()) + "/_api";
  for (const auto& base : {mute.api_base(), tls_base}) {
    SCOPED_TRACE(base);
    Runner runner(base);
    // A short dead_after so each hung handshake is given up within the test's wait.
    runner.context.timings.dead_after = 300ms;
    runner.enroll("t");
    runner.start();
    const std::string line = "pelmor runner: Couldn't reach Pelmor from this computer.\n";
    ASSERT_TRUE(eventually([&] { return count(runner.log(), line) >= 2; }));
    EXPECT_EQ(count(runner.log(), "pelmor runner: "), count(runner.log(), line));
  }
  // The mute hub saw at least two upgrade requests, one per cycle, and upgraded none.
  EXPECT_GE(mute.targets().size(), 2u);
  EXPECT_EQ(mute.connections(), 0);
}

TEST(RunnerSession, ComesBackAfterTheHubClosesVanishesOrFallsSilent) {
  TestHub hub;
  Runner runner(hub.api_base());
  runner.enroll("t");
  runner.start();
  ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));

  hub.close_all();
  ASSERT_TRUE(hub.wait_for([&] { return hub.connections() == 2 && hub.open_sessions() == 1; }));
  // A close from the hub logs closed, the drop below logs read failed, and each ends in a
  // reconnect.
  EXPECT_EQ(runner.log(), "pelmor runner: closed\n");

  hub.drop_all();
  ASSERT_TRUE(hub.wait_for([&] { return hub.connections() == 3 && hub.open_sessions() == 1; }));
  EXPECT_EQ(runner.log(), "pelmor runner: closed\npelmor runner: read failed\n");
}

TEST(RunnerSession, GivesUpAHubThatAnswersNothingNotEvenPings) {
  {
    TestHub hub;
    // The silent hub answers nothing, not even pings: the runner pings after ping_after, then
    // gives up after dead_after and reconnects.
    hub.silent = true;
    Runner runner(hub.api_base());
    runner.context.timings.ping_after = 200ms;
    runner.context.timings.dead_after = 1500ms;
    runner.enroll("t");
    runner.start();
    ASSERT_TRUE(hub.wait_for([&] { return hub.connections() >= 2; }));
    EXPECT_TRUE(runner.log().starts_with("pelmor runner: hub silent\n"));
  }

  // A hub that answers pings is kept however quiet it is otherwise.
  TestHub live;
  Runner kept(live.api_base());
  kept.context.timings.ping_after = 100ms;
  kept.context.timings.dead_after = 1500ms;
  kept.enroll("t");
  kept.start();
  ASSERT_TRUE(live.wait_for([&] { return live.open_sessions() == 1; }));
  // Three seconds is twice dead_after; one connection and an empty log show that the answered
  // pings kept the session.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(live.connections(), 1);
  EXPECT_EQ(kept.log(), "");
}

TEST(RunnerSession, ThePreviewOfAHubRequestShowsAsBuildingUntilTheHubStopsIt) {
  static_cast<void>(engine::take_stop_request());
  TestHub hub;
  Runner runner(hub.api_base());
  // Uses the engine's own busy state instead of the Runner's flag.
  runner.context.build_busy = [] { return engine::build_busy(); };
  runner.enroll("t");
  runner.start();
  ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));
  test::TempDir project;
  // The port the runner appends lands in the arguments of a shell that only sleeps.
  hub.send_text(nlohmann::json({{"op", "startProcess"},
                                {"requestId", "p"},
                                {"cwd", project.path().string()},
                                {"args", {{"command", "sh -c 'exec sleep 600' preview"}}}})
                    .dump());
  const auto reply = nlohmann::json::parse(hub.wait_received(1));
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  // The reply gives the preview's port as an unsigned number.
  EXPECT_TRUE(reply["payload"]["port"].is_number_unsigned()) << reply.dump();
  EXPECT_TRUE(eventually([&] { return runner.tooltips().back() == "Building"; }));

  hub.send_text(R"({"op":"stop","requestId":"s"})");
  EXPECT_EQ(hub.wait_received(2), R"({"ok":true,"payload":{},"requestId":"s","type":"result"})");
  // After stop the tooltip goes back to Pelmor and the engine no longer reports a build.
  EXPECT_TRUE(eventually([&] { return runner.tooltips().back() == "Pelmor"; }));
  EXPECT_FALSE(engine::build_busy());
}

// A throw-away certificate authority and a server certificate for 127.0.0.1 made with the
// openssl program, trusted by the client only through SSL_CERT_FILE.
struct ThrowawayCa {
  test::TempDir dir;
  ThrowawayCa() {
    const auto d = dir.path().string();
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=throwaway-ca 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext 2>/dev/null";
    // std::system returns 0 only if every step of the && chain succeeded.
    EXPECT_EQ(std::system(script.c_str()), 0);
  }
  boost::asio::ssl::context server_context() const {
    // A server context that presents server.pem with its key, for the test hub.
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    context.use_certificate_chain_file((dir / "server.pem").string());
    context.use_private_key_file((dir / "server.key").string(), boost::asio::ssl::context::pem);
    return context;
  }
};

TEST(RunnerSession, WssTrustsTheSystemStoreAndRefusesAnUnknownAuthority) {
  ThrowawayCa ca;
  auto tls = ca.server_context();
  TestHub hub(&tls);
  {
    // Points OpenSSL's default certificate file at the throwaway CA, so the runner trusts it
    // through its usual store lookup.
    test::ScopedEnv trust("SSL_CERT_FILE", (ca.dir / "ca.pem").string());
    Runner runner(hub.api_base());
    runner.enroll("t s");
    runner.start();
    ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 1; }));
    // The space in the token becomes +, as in the plain connection test.
    EXPECT_EQ(hub.targets(), (std::vector<std::string>{"/_api/runner/ws?token=t+s"}));
    hub.send_text(R"({"op":"stop","requestId":"tls"})");
    EXPECT_EQ(hub.wait_received(1),
              R"({"ok":true,"payload":{},"requestId":"tls","type":"result"})");
  }
  // The first runner ended at the closing brace; waiting until the hub sees its session end keeps
  // the counts of the next phases clean.
  ASSERT_TRUE(hub.wait_for([&] { return hub.open_sessions() == 0; }));
  {
    // A trusted certificate made out to another name is refused before any upgrade.
    test::ScopedEnv trust("SSL_CERT_FILE", (ca.dir / "ca.pem").string());
    Runner runner("https://localhost:" + std::to_string(hub.port()) + "/_api");
    runner.enroll("t");
    runner.start();
    const std::string line = "pelmor runner: Couldn't connect this computer.\n";
    ASSERT_TRUE(eventually([&] { return count(runner.log(), line) >= 1; }));
    // Still one target: the refused runner never sent an upgrade request.
    EXPECT_EQ(hub.targets().size(), 1u);
  }
  // Without the authority in the store the certificate is refused before any upgrade.
  test::ScopedEnv empty_store("SSL_CERT_FILE", (ca.dir / "ext").string());
  test::ScopedEnv no_dir("SSL_CERT_DIR", ca.dir.path().string());
  Runner runner(hub.api_base());
  runner.enroll("t");
  runner.start();
  const std::string line = "pelmor runner: Couldn't connect this computer.\n";
  ASSERT_TRUE(eventually([&] { return count(runner.log(), line) >= 1; }));
  // Refused in the handshake: the only target is still the one from the first phase.
  EXPECT_EQ(hub.targets().size(), 1u);
}

}  // namespace
}  // namespace pelmor::runner
