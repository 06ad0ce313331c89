/*
 * Runs the runner's hub session on the calling thread. Session repeats cycles until a stop is
 * requested. Each cycle records the enrollment generation, reads the token from the data folder,
 * opens a HubSocket on the session's own io_context, and serves it until it fails, closes or the
 * generation moves. Serving alternates between sending everything other threads have queued and a
 * short read, and idle passes send heartbeats, pings and tooltips. After any end other than a
 * reconnect, the reason is logged and the next cycle waits in slices.
 */
#include "runner/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <memory>
#include <thread>

#include "runner/hub_socket.h"
#include "runner/hub_url.h"
#include "runner/requests.h"

namespace pelmor::runner {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view reconnect = "reconnect";
constexpr std::string_view heartbeat_text = R"({"type":"heartbeat"})";

void log_reason(std::string_view reason) {
  // One write per line, so lines of other threads never cut into it.
  const std::string line = "pelmor runner: " + std::string(reason) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Owns the io_context used by every socket it opens, so a connection's asynchronous work only runs
// inside this thread's own run calls.
class Session {
 public:
  Session(const RunnerContext& context, std::stop_token stop)
      : context_(context), stop_(std::move(stop)), work_(boost::asio::make_work_guard(io_)) {}

  void run() {
    while (!stop_.stop_requested()) cycle();
  }

 private:
  std::uint64_t generation() const { return context_.flags->generation.load(); }

  void cycle() {
    const auto snapshot = generation();
    const auto reason = connect_and_serve(snapshot);
    // A reconnect or a stop starts the next cycle at once, unlogged, with the new generation.
    if (reason == reconnect || stop_.stop_requested()) return;
    log_reason(reason);
    // With the default timings this is 10 slices of 500 ms, a 5 s pause, which ends at the next
    // slice once a new enrollment bumps the generation.
    for (int i = 0; i < context_.timings.retry_slices && generation() == snapshot &&
                    !stop_.stop_requested();
         ++i) {
      std::this_thread::sleep_for(context_.timings.retry_slice);
    }
  }

  std::string connect_and_serve(std::uint64_t snapshot) {
    const auto folder = context_.data_folder();
    if (!folder) return "no app dir";
    const auto token = read_runner_token(*folder);
    if (!token) return "no token";
    const std::string api_base = context_.api_base();
    const auto url = hub_socket_url(api_base, *token);
    if (!url) return url.error();

    // A peer that takes the connection and then says nothing is as dead as a silent hub.
    auto opened = HubSocket::open(io_, *url, Clock::now() + context_.timings.dead_after);
    if (!opened) {
      // Deleting the rejected token makes later cycles return "no token" instead of offering it
      // again.
      if (opened.error().token_rejected) {
        std::error_code ignored;
        std::filesystem::remove(*folder / token_file_name, ignored);
      }
      return opened.error().reason;
    }
    // An enrollment during the possibly long connect means this socket used the old token.
    if (generation() != snapshot) return std::string(reconnect);
    context_.set_tooltip("Pelmor");

    // The posted empty handler makes a waiting run_one return, so read rechecks its queue
    // predicate and sends without waiting out read_limit.
    auto queue = std::make_shared<OutboxQueue>([this] { boost::asio::post(io_, [] {}); });
    const OutboxSender sender(queue);
    if (context_.on_connected) context_.on_connected(sender);
    const HubConnection connection{*folder, api_base, *token, sender};
    auto reason = serve(**opened, *queue, connection, snapshot);
    queue->close();
    return reason;
  }

  std::string serve(HubSocket& socket, OutboxQueue& queue, const HubConnection& connection,
                    std::uint64_t snapshot) {
    const auto& timings = context_.timings;
    auto heartbeat_at = Clock::now();
    std::optional<Clock::time_point> pinged_at;
    std::optional<Clock::time_point> tooltip_at;
    const auto write_deadline = [&] { return Clock::now() + timings.dead_after; };

    while (!stop_.stop_requested()) {
      for (const auto& text : queue.take_all()) {
        if (!socket.send_text(text, write_deadline())) return "send failed";
      }

      // Waits at most read_limit (100 ms by default) but returns early once texts are queued.
      const auto incoming =
          socket.read(Clock::now() + timings.read_limit, [&] { return !queue.empty(); });
      switch (incoming.kind) {
        case Incoming::Kind::text:
          if (const auto reply = handle_hub_text(incoming.text, connection)) {
            if (!socket.send_text(*reply, write_deadline())) return "send failed";
          }
          break;
        case Incoming::Kind::binary: break;
        case Incoming::Kind::closed: return "closed";
        case Incoming::Kind::failed: return "read failed";
        case Incoming::Kind::nothing: {
          const auto now = Clock::now();
          if (now - heartbeat_at >= timings.heartbeat) {
            // Failure is ignored here. A dead link still ends the session through the silence
            // check, because only received frames move last_heard.
            static_cast<void>(socket.send_text(std::string(heartbeat_text), write_deadline()));
            heartbeat_at = Clock::now();
          }
          // A hub that keeps the connection open but has stopped answering is only noticed by
          // asking it: a WebSocket ping, which any live hub answers with a pong.
          const auto silent_for = now - socket.last_heard();
          if (silent_for >= timings.dead_after) return std::string(hub_silent_reason);
          // Pings once per silent stretch: a new ping needs something heard since the last one. By
          // default a 15 s silence pings, and 45 s gives up.
          if (silent_for >= timings.ping_after &&
              (!pinged_at || *pinged_at < socket.last_heard())) {
            static_cast<void>(socket.send_ping(write_deadline()));
            pinged_at = Clock::now();
          }
          // Re-applied about ten times a second, even when queued texts end passes sooner.
          if (!tooltip_at || now - *tooltip_at >= timings.read_limit) {
            context_.set_tooltip(context_.build_busy() ? "Building" : "Pelmor");
            tooltip_at = now;
          }
          break;
        }
      }
      // Checked on every pass, so a new token takes effect within about one read_limit.
      if (generation() != snapshot) return std::string(reconnect);
    }
    return std::string(reconnect);
  }

  const RunnerContext& context_;
  std::stop_token stop_;
  boost::asio::io_context io_;
  // Keeps io_ from stopping when it briefly has no operation, so later run_one calls still wait
  // instead of returning at once.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

}  // namespace

void run_runner_client(const RunnerContext& context, std::stop_token stop) {
  Session(context, std::move(stop)).run();
}

}  // namespace pelmor::runner
