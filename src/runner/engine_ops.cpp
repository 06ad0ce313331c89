/*
 * Dispatches the hub's engine operations by name. The outer empty optional sends unknown
 * operations back to the caller. An engaged but empty inner optional means nothing is to be
 * replied now. engine_in, engine_stop and engine_status act at once. engine_start and
 * engine_install run on their own threads with a HubLink that sends through the connection's
 * outbox and reply later. A thread that cannot start gets an immediate failed result.
 */
#include "runner/engine_ops.h"

#include <cstdio>

#include "engine/install.h"
#include "engine/session.h"
#include "util/text.h"
#include "util/threads.h"

namespace pelmor::runner {
namespace {

using nlohmann::json;

// A string argument; absent or of another type counts as absent.
std::optional<std::string> argument(const json* args, const char* key) {
  if (!args) return std::nullopt;
  const auto it = args->find(key);
  if (it == args->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Gives a worker thread what it keeps from the connection after this call returns.
engine::HubLink link_of(const HubConnection& connection) {
  return {.data_folder = connection.data_folder,
          .api_base = connection.api_base,
          .runner_token = connection.token,
          .send = [sender = connection.sender](std::string text) {
            // A connection that has ended no longer waits for anything.
            if (sender) static_cast<void>(sender->send(std::move(text)));
          }};
}

// Runs on its own thread and reports the failure both to stderr and to the hub.
void install(const engine::HubLink& hub, const std::string& request_id) {
  const auto installed = engine::ensure_engine(hub, "install");
  if (!installed) {
    const std::string line = "pelmor runner: engineer install: " + installed.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    hub.send(engine::result_failed(request_id, installed.error()));
    return;
  }
  const std::string version = installed->filename().string();
  hub.send(engine::result_ok(
      request_id, {{"installed", true},
                   {"version", util::is_valid_utf8(version) ? json(version) : json(nullptr)}}));
}

}  // namespace

std::optional<std::optional<std::string>> handle_engine_op(std::string_view op,
                                                           const std::string& request_id,
                                                           const json* args,
                                                           const HubConnection& connection) {
  if (op == "engine_in") {
    // Missing arguments become empty strings. The input needs no reply.
    engine::engine_in(argument(args, "engineId").value_or(""), argument(args, "line").value_or(""));
    return std::optional<std::string>();
  }
  if (op == "engine_stop") {
    // A missing engineId passes "", the same value stop_all_builds uses to stop every session.
    engine::stop_engine_sessions(argument(args, "engineId").value_or(""));
    // Without a request identifier, the stop is not acknowledged.
    if (request_id.empty()) return std::optional<std::string>();
    return engine::result_ok(request_id);
  }
  if (op == "engine_status") {
    const auto version = engine::newest_installed_version(connection.data_folder);
    return engine::result_ok(request_id, {{"installed", version.has_value()},
                                          {"version", version ? json(*version) : json(nullptr)}});
  }
  if (op == "engine_start") {
    engine::EngineStart start;
    start.engine_id = argument(args, "engineId").value_or("");
    start.cwd = argument(args, "cwd").value_or("");
    // The mode defaults to "agent" when absent.
    start.mode = argument(args, "mode").value_or("agent");
    start.model = argument(args, "model").value_or("");
    start.request_id = request_id;
    // The session reports its own result through the link. This call only replies when the thread
    // cannot start.
    if (!util::start_thread([hub = link_of(connection), start = std::move(start)] {
          engine::start_engine_session(hub, start);
        })) {
      return engine::result_failed(request_id, engine::setup_failed);
    }
    return std::optional<std::string>();
  }
  if (op == "engine_install") {
    if (!util::start_thread(
            [hub = link_of(connection), request_id] { install(hub, request_id); })) {
      return engine::result_failed(request_id, engine::setup_failed);
    }
    return std::optional<std::string>();
  }
  return std::nullopt;
}

}  // namespace pelmor::runner
