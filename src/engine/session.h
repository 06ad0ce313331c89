// Agent sessions: one running codex-acp per engine id and per project folder, bridged line by
// line to the hub connection that started it.
#pragma once

#include <string>
#include <string_view>

#include "engine/hub_link.h"

namespace pelmor::engine {

struct EngineStart {
  std::string engine_id;
  std::string cwd;
  std::string mode = "agent";
  std::string model;
  std::string request_id;
};

// Installs the agent when needed, checks the folder, starts the agent in a process group of
// its own and registers the session; always ends by sending exactly one `result` for the
// request. From then on every line the agent prints goes to the hub as `engine_out`, and the
// end of its output as `engine_exit`. Blocks; runs on a worker thread of its own.
void start_engine_session(const HubLink& hub, const EngineStart& start);

// Writes `line` and a line feed to the standard input of the first session with that id.
// A missing session and a failed write are ignored. A write that an agent does not take within
// `input_time_limit` is given up, so an agent that stops reading cannot hold every other user
// of the session table (a stop above all) for good.
void engine_in(std::string_view engine_id, std::string_view line);
inline constexpr int input_time_limit_ms = 10'000;

// Kills the whole process group of every session with that id (every session for an empty
// filter) and takes them out of the table.
void stop_engine_sessions(std::string_view engine_id_filter);

}  // namespace pelmor::engine
