// Stands in for the hub connection of the engine's tests: records every message the engine
// sends, from any thread, and waits for the ones a test expects. The records outlive the
// recorder for as long as a detached pump still holds its sending end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/hub_link.h"

namespace pelmor::test {

class HubRecorder {
 public:
  engine::HubLink link(const std::filesystem::path& data_folder,
                       std::string api_base = "http://127.0.0.1:1/_api") const {
    return {.data_folder = data_folder,
            .api_base = std::move(api_base),
            .runner_token = "rt_test",
            .send = [state = state_](std::string text) {
              std::lock_guard lock(state->mutex);
              state->messages.push_back(nlohmann::json::parse(text));
              state->arrived.notify_all();
            }};
  }

  std::vector<nlohmann::json> messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
  }

  // The messages of one type (and engine id, when given), in the order they arrived.
  std::vector<nlohmann::json> of(const std::string& type, const std::string& engine_id = "") const {
    return filter(messages(), type, engine_id);
  }
  static std::vector<nlohmann::json> filter(const std::vector<nlohmann::json>& messages,
                                            const std::string& type,
                                            const std::string& engine_id = "") {
    std::vector<nlohmann::json> found;
    for (const auto& message : messages) {
      if (message["type"] == type &&
          (engine_id.empty() || message.value("engineId", "") == engine_id)) {
        found.push_back(message);
      }
    }
    return found;
  }

  // Waits until `condition` holds over the messages (handed to it under the recorder's lock);
  // the bound only keeps a broken build from hanging.
  bool wait(const std::function<bool(const std::vector<nlohmann::json>&)>& condition) const {
    std::unique_lock lock(state_->mutex);
    return state_->arrived.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return condition(state_->messages); });
  }

  // The `result` of one request, once it has come.
  nlohmann::json result(const std::string& request_id) const {
    nlohmann::json found;
    wait([&](const auto& messages) {
      for (const auto& m : messages) {
        if (m["type"] == "result" && m.value("requestId", "") == request_id) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<nlohmann::json> messages;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelmor::test
