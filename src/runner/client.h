// RunnerClient: the runner thread's endless session with the hub. It connects with the token
// on disk, answers the hub's requests, forwards what other threads queue, sends heartbeats and
// reconnects after every failure or new enrollment.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "runner/enrollment.h"
#include "runner/outbox.h"

namespace pelmor::runner {

// The session's clock. The program uses these values; tests shorten them.
struct Timings {
  // How long one pass waits for a message before it does its idle work.
  std::chrono::milliseconds read_limit{100};
  // Heartbeat when at least this long has passed since the connection or the last one.
  std::chrono::milliseconds heartbeat{15'000};
  // The pause after a failed cycle: this many slices, cut short by an enrollment.
  std::chrono::milliseconds retry_slice{500};
  int retry_slices = 10;
  // A hub that has sent no frame for this long is pinged; for `dead_after`, it is given up. A
  // connection, TLS and upgrade not done within `dead_after` are given up too.
  std::chrono::milliseconds ping_after{15'000};
  std::chrono::milliseconds dead_after{45'000};
};

// What the session needs from the program.
struct RunnerContext {
  RunnerFlags* flags = &runner_flags();
  std::function<std::optional<std::filesystem::path>()> data_folder;
  std::function<std::string()> api_base;
  // Thread-safe: sets the tray icon's tooltip.
  std::function<void(std::string)> set_tooltip;
  std::function<bool()> build_busy;
  Timings timings;
  // Called with the sending end of each new connection's queue (for workers and tests).
  std::function<void(const OutboxSender&)> on_connected;
};

// The reason written when the hub has sent nothing, not even a pong, for `dead_after`.
inline constexpr std::string_view hub_silent_reason = "hub silent";

// Runs connection cycles until `stop` is requested (never, on the runner thread).
void run_runner_client(const RunnerContext& context, std::stop_token stop = {});

}  // namespace pelmor::runner
