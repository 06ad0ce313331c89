// What the engine needs from the hub connection that asked for its work, and the messages it
// sends back on it.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pelmor::engine {

struct HubLink {
  std::filesystem::path data_folder;
  std::string api_base;
  std::string runner_token;
  // Queues one JSON text for the hub; a text for a connection that has ended is dropped.
  std::function<void(std::string)> send;
};

// Compact JSON with keys in ascending byte order; invalid UTF-8 in a value is replaced.
std::string hub_json(const nlohmann::json& value);

// The `result` envelope: `payload` when it succeeded, `error` (a sentence) when it failed.
std::string result_ok(std::string_view request_id,
                      nlohmann::json payload = nlohmann::json::object());
std::string result_failed(std::string_view request_id, std::string_view sentence);

std::string setup_progress(std::string_view engine_id, unsigned percent);

}  // namespace pelmor::engine
