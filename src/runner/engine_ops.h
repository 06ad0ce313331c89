// The hub's engine operations: the agent's install and status, and its sessions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runner/requests.h"

namespace pelmor::runner {

// Handles `op` when it is an engine operation, with or without a request identifier: the
// outer optional is empty for any other operation, the inner one holds the reply, if any.
// `args` is the request's argument object, or null.
std::optional<std::optional<std::string>> handle_engine_op(std::string_view op,
                                                           const std::string& request_id,
                                                           const nlohmann::json* args,
                                                           const HubConnection& connection);

}  // namespace pelmor::runner
