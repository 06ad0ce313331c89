// The hub session's context for benchmarks: the program's own timings, a data folder and a
// loopback hub, with nothing shown in a tray.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runner/client.h"

namespace pelmor::bench {

inline runner::RunnerContext runner_context(
    runner::RunnerFlags& flags, std::filesystem::path data, std::string api_base,
    std::function<void(const runner::OutboxSender&)> on_connected) {
  runner::RunnerContext context;
  context.flags = &flags;
  context.data_folder = [data] { return std::optional(data); };
  context.api_base = [api_base] { return api_base; };
  context.set_tooltip = [](std::string) {};
  context.build_busy = [] { return false; };
  context.on_connected = std::move(on_connected);
  return context;
}

}  // namespace pelmor::bench
