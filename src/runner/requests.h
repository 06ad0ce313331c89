// What the runner answers to one text message from the hub.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/outbox.h"

namespace pelmor::runner {

// What one hub connection hands to the work its requests start on other threads.
struct HubConnection {
  std::filesystem::path data_folder;
  std::string api_base;
  std::string token;
  // Without one, whatever that work sends is dropped.
  std::optional<OutboxSender> sender;
};

// Handles one text message on the runner thread and returns the reply to send, if any:
// a `result` object, compact JSON with its keys in ascending byte order.
std::optional<std::string> handle_hub_text(std::string_view text,
                                           const HubConnection& connection = {});

}  // namespace pelmor::runner
