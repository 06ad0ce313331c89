#include "app/notify.h"

#include "app/app_paths.h"
#include "app/internal_urls.h"
#include "app/reply_waiting.h"
#include "app/url_checks.h"
#include "app/windows.h"
#include "util/text.h"

namespace pelmor::app {
namespace {

using namespace std::chrono_literals;

// Reply notifications closer together than this are dropped; only the first tells the user.
constexpr auto reply_throttle = 4s;

void store_path(App& app, const std::optional<std::string>& path) {
  app.state.pending_path.set(path ? sanitize_app_path(*path) : std::nullopt);
}

bool user_is_looking(App& app) {
  return app.state.window_focused && app.shell.has_window() &&
         app.shell.is_window_visible().value_or(false);
}

// Lets a reply through when the last shown notification is at least 4 whole seconds old. A
// clock that went backwards drops it, as too soon.
bool reply_may_show(App& app) {
  const auto now = app.effects.now();
  const auto last = app.state.last_notification_at.get();
  if (last) {
    if (now < *last) return false;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *last) < reply_throttle) {
      return false;
    }
  }
  app.state.last_notification_at.set(now);
  return true;
}

// The query value, or empty text when the key is absent; bytes that are not UTF-8 are replaced.
std::string query_text(boost::urls::url_view url, std::string_view key) {
  return util::lossy_utf8(query_value(url, key).value_or(""));
}

}  // namespace

void notify_user(App& app, const NotificationRequest& request) {
  if (request.force) {
    store_path(app, request.path);
    if (request.reply_kind) {
      set_reply_waiting(app, true);
    } else {
      app.state.last_notification_at.set(app.effects.now());
    }
    return show_os_notification(app, request.title, request.body);
  }
  if (user_is_looking(app)) return;
  store_path(app, request.path);
  if (!request.reply_kind) {
    app.state.last_notification_at.set(app.effects.now());
    return show_os_notification(app, request.title, request.body);
  }
  set_reply_waiting(app, true);
  if (reply_may_show(app)) show_os_notification(app, request.title, request.body);
}

void notify_from_url(App& app, std::string_view text) {
  const auto url = parse_url(text);
  if (!url || !matches_internal_url(*url, internal_url::notify)) return;
  NotificationRequest request;
  request.title = truncate_chars(query_text(*url, "title"), 80);
  if (request.title.empty()) request.title = "Pelmor";
  request.body = truncate_chars(query_text(*url, "body"), 180);
  if (request.body.empty()) request.body = "Your answer is ready.";
  request.reply_kind = query_text(*url, "kind") != "oauth";
  if (auto path = query_text(*url, "path"); !path.empty()) request.path = std::move(path);
  request.force = query_text(*url, "force") == "1";
  notify_user(app, request);
}

void show_os_notification(App& app, std::string_view title, std::string_view body) {
  // The click brings the window forward itself: a window that already has the focus gets no
  // focus event that would open the stored page.
  app.shell.notifier().notify(title, body, [&app] {
    const auto path = app.state.pending_path.take();
    focus_main_window(app);
    if (path) navigate_app_to_path(app, *path);
  });
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  const auto trimmed = util::trim(text);
  std::size_t end = 0, count = 0;
  while (end < trimmed.size() && count < limit) {
    // Skips the continuation bytes of the character that starts at `end`.
    do {
      ++end;
    } while (end < trimmed.size() && (static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80);
    ++count;
  }
  return std::string(trimmed.substr(0, end));
}

}  // namespace pelmor::app
