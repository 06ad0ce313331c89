// Turning the GTK main loop in tests that drive the real desktop layer.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace pelmor::test {

// Turns the main loop until `done` holds or a generous deadline passes.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

}  // namespace pelmor::test
