// Telling the user through the desktop's notifications that an answer is ready or that a
// browser sign-in finished: whether to show it at all, how often, and which in-app page the
// window opens on afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/notification_request.h"

namespace pelmor::app {

// Decides and shows: nothing while the user looks at the window (unless forced), reply
// notifications at most once every 4 seconds. Never fails.
void notify_user(App& app, const NotificationRequest& request);

// The "pelmor://notify?title=…&body=…&kind=…&path=…&force=1" address of pages that cannot use
// the invoke channel. Other addresses do nothing.
void notify_from_url(App& app, std::string_view url);

// Shows one notification. Clicking it brings window `main` forward on the in-app page the last
// notification stored.
void show_os_notification(App& app, std::string_view title, std::string_view body);

// Trims Unicode white space at both ends and keeps at most the first `limit` characters.
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace pelmor::app
