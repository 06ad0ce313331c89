// Desktop notifications that the user can click, and the launcher's count badge on the
// program's window.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace pelmor::shell {

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Shows one notification with the program as its sender. `on_click`, when given, runs on the
  // main thread if the user clicks the notification itself. Never waits for the desktop.
  virtual void notify(std::string_view title, std::string_view body,
                      std::function<void()> on_click) = 0;
};

class Badge {
 public:
  virtual ~Badge() = default;

  // The count the desktop's launcher shows on the program; nothing clears it.
  virtual void set_badge_count(std::optional<int> count) = 0;
};

}  // namespace pelmor::shell
