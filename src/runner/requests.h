// What the runner answers to one text message from the hub.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmor::runner {

// Handles one text message on the runner thread and returns the reply to send, if any:
// a `result` object, compact JSON with its keys in ascending byte order.
std::optional<std::string> handle_hub_text(std::string_view text);

}  // namespace pelmor::runner
