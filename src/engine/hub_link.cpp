/*
 * Builds the JSON texts the engine sends to the hub; every message helper assembles one object and
 * serialises it through hub_json.
 */
#include "engine/hub_link.h"

namespace pelmor::engine {

using nlohmann::json;

std::string hub_json(const json& value) {
  // Indent -1 keeps the text on one line, and false leaves non-ASCII characters as UTF-8 instead
  // of escaping them.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string result_ok(std::string_view request_id, json payload) {
  return hub_json({{"type", "result"},
                   {"requestId", request_id},
                   {"ok", true},
                   {"payload", std::move(payload)}});
}

std::string result_failed(std::string_view request_id, std::string_view sentence) {
  return hub_json(
      {{"type", "result"}, {"requestId", request_id}, {"ok", false}, {"error", sentence}});
}

std::string setup_progress(std::string_view engine_id, unsigned percent) {
  return hub_json({{"type", "engine_setup"}, {"engineId", engine_id}, {"percent", percent}});
}

}  // namespace pelmor::engine
