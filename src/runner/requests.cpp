/*
 * Parses one hub message into a request and turns it into a reply string. Engine operations are
 * tried first. After that, messages without an identifier go unanswered, stop is answered
 * directly, and project operations run only once the named folder exists as a directory. Every
 * reply is built by success or failure and serialized by dump.
 */
#include "runner/requests.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "runner/engine_ops.h"
#include "runner/enrollment.h"
#include "runner/project_ops.h"

namespace pelmor::runner {
namespace {

using nlohmann::json;

constexpr std::string_view ignored = "That request was ignored.";
constexpr std::string_view pick_folder = "Pick a folder first.";
constexpr std::string_view folder_unavailable = "That folder isn't available.";
constexpr std::string_view unavailable = "That action isn't available.";

struct HubRequest {
  std::string request_id;
  std::string op;
  std::optional<std::string> cwd;
  // The object inside the parsed text, never a copy: copying a value nests as deep as the hub
  // made it, one stack frame per level. Null when absent.
  const json* args = nullptr;
};

std::string text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or wrongly typed member keeps its default (empty id and op, no cwd, null args); a
// value that is not an object gives an all-default request.
HubRequest read_request(const json& value) {
  HubRequest request;
  if (!value.is_object()) return request;
  request.request_id = text_member(value, "requestId");
  request.op = text_member(value, "op");
  if (const auto it = value.find("cwd"); it != value.end() && it->is_string()) {
    request.cwd = it->get<std::string>();
  }
  if (const auto it = value.find("args"); it != value.end() && it->is_object()) {
    request.args = &*it;
  }
  return request;
}

std::string dump(const json& value) {
  // Invalid UTF-8 in a string is replaced rather than throwing, so a reply can always be
  // serialized; the indent of -1 keeps it compact.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string success(const std::string& request_id, json payload = json::object()) {
  return dump({{"type", "result"}, {"requestId", request_id}, {"ok", true},
               {"payload", std::move(payload)}});
}

std::string failure(const std::string& request_id, std::string_view sentence) {
  return dump({{"type", "result"}, {"requestId", request_id}, {"ok", false},
               {"error", sentence}});
}

bool is_existing_folder(const std::string& path) {
  // A NUL would make the system look at a shorter path than the one the hub named.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

std::optional<std::string> handle_hub_text(std::string_view text,
                                           const HubConnection& connection) {
  // With exceptions off, malformed text comes back as a discarded value instead of throwing.
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    // No requestId could be read, so this reply carries none.
    return dump({{"type", "result"}, {"ok", false}, {"error", ignored}});
  }
  const HubRequest request = read_request(value);
  // The engine operations are taken with or without a request identifier.
  if (auto handled = handle_engine_op(request.op, request.request_id, request.args, connection)) {
    return *handled;
  }
  // Past the engine operations, a reply needs an identifier to answer to, so a message without one
  // gets no reply.
  if (request.request_id.empty()) return std::nullopt;
  if (request.op == "stop") {
    stop_all_builds();
    return success(request.request_id);
  }
  // A cwd that was not a string was never set by read_request, so it counts as missing here.
  if (!request.cwd || request.cwd->empty()) return failure(request.request_id, pick_folder);
  if (!is_existing_folder(*request.cwd)) return failure(request.request_id, folder_unavailable);
  if (auto answer = answer_project_op(request.op, *request.cwd, request.args)) {
    // A project operation that ran but failed sends back its own sentence; only names no operation
    // knows reach the final "unavailable" answer.
    if (!*answer) return failure(request.request_id, answer->error());
    return success(request.request_id, std::move(**answer));
  }
  return failure(request.request_id, unavailable);
}

}  // namespace pelmor::runner
