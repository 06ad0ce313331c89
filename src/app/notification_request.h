// A request to tell the user something through the desktop's notifications, as the page's
// `notify_os` command asks for it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pelmor::app {

struct NotificationRequest {
  std::string title;  // never empty
  std::string body;   // never empty
  bool reply_kind = true;  // false only for the sign-in kind
  std::optional<std::string> path;  // checked against the in-app paths when it is used
  bool force = false;
};

// Shapes the arguments of `notify_os`, already checked to be an object with text `title` and
// `body` and optional `kind`, `path` (text or null) and `force` (boolean or null).
NotificationRequest notification_request(const nlohmann::json& args);

}  // namespace pelmor::app
