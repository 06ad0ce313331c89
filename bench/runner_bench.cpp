// The hub session's figures with the program's own timings against a Beast hub on loopback:
// latency from OutboxSender::send to the hub receiving the frame, the rate of a burst of small
// messages, and how long the runner takes to be back after the hub restarts. Prints figures;
// never fails on a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runner/client.h"
#include "runner_context.h"
#include "runner/enrollment.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

using namespace pelmor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  test::TempDir data;
  auto hub = std::make_unique<test::TestHub>();
  const auto port = hub->port();
  const std::string api_base = hub->api_base();

  runner::RunnerFlags flags;
  std::mutex mutex;
  std::optional<runner::OutboxSender> sender;
  const auto context =
      bench::runner_context(flags, data.path(), api_base, [&](const runner::OutboxSender& s) {
        std::lock_guard lock(mutex);
        sender = s;
      });
  if (!runner::save_runner_token(data.path(), "bench")) return 1;
  std::jthread thread([&](std::stop_token stop) { runner::run_runner_client(context, stop); });
  // The session is ready once the runner handed out its sender, a moment after the hub accepted.
  const auto connected = [&] {
    std::lock_guard lock(mutex);
    return sender.has_value();
  };
  while (!connected()) std::this_thread::sleep_for(1ms);
  const auto current = [&] {
    std::lock_guard lock(mutex);
    return *sender;
  };

  // Latency: one message at a time, each sent once the previous one arrived.
  constexpr std::size_t latency_messages = 10'000;
  std::vector<Clock::time_point> sent;
  sent.reserve(latency_messages);
  for (std::size_t i = 0; i < latency_messages; ++i) {
    sent.push_back(Clock::now());
    current().send(R"({"i":)" + std::to_string(i) + "}");
    hub->wait_for([&] { return hub->received_count() > i; });
  }
  const auto arrived = hub->received_at();
  std::vector<double> latencies;
  for (std::size_t i = 0; i < latency_messages; ++i) latencies.push_back(ms(arrived[i] - sent[i]));
  std::sort(latencies.begin(), latencies.end());
  std::printf("send -> hub latency over %zu messages: median %.3f ms, p99 %.3f ms "
              "(target < 1 ms median; the polling design allows 100 ms)\n",
              latency_messages, latencies[latencies.size() / 2],
              latencies[latencies.size() * 99 / 100]);

  // Throughput: a burst from one worker thread.
  constexpr std::size_t burst = 100'000;
  const auto before = hub->received_count();
  const auto burst_start = Clock::now();
  const auto burst_sender = current();
  for (std::size_t i = 0; i < burst; ++i) burst_sender.send(R"({"b":)" + std::to_string(i) + "}");
  hub->wait_for([&] { return hub->received_count() >= before + burst; }, 600s);
  const auto burst_time = Clock::now() - burst_start;
  std::printf("burst of %zu small messages: %.0f ms, %.0f messages/s (target 50,000/s)\n", burst,
              ms(burst_time), burst / (ms(burst_time) / 1000.0));

  // Reconnect: the hub goes away and a new one listens on the same port.
  const auto stopped = Clock::now();
  {
    std::lock_guard lock(mutex);
    sender.reset();
  }
  hub.reset();
  hub = std::make_unique<test::TestHub>(nullptr, port);
  while (!connected()) std::this_thread::sleep_for(1ms);
  std::printf("connected again %.0f ms after the hub restarted (target within 5 s + 100 ms)\n",
              ms(Clock::now() - stopped));
  thread.request_stop();
  return 0;
}
