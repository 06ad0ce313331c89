/*
 * Routes URLs that the desktop hands over to the same handlers as the app view's internal
 * addresses, or completes a sign-in when a URL carries a token. The payload is checked as a whole
 * before any URL is acted on. The URLs are then handled in their order.
 */
#include "app/opened_urls.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/internal_urls.h"
#include "app/notify.h"
#include "app/sign_in.h"
#include "app/splash.h"
#include "app/startup_config.h"
#include "app/update.h"
#include "app/url_checks.h"
#include "auth/token.h"

namespace pelmor::app {
namespace {

// The URLs of the payload, or nothing when it is not an array of absolute URL texts.
std::optional<std::vector<std::string>> opened_url_list(std::string_view payload) {
  // Parsing without exceptions yields a discarded value for bad JSON, and that value is not an
  // array, so malformed text returns nothing.
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : json) {
    if (!item.is_string()) return std::nullopt;
    auto text = item.get<std::string>();
    if (!parse_url(text)) return std::nullopt;
    urls.push_back(std::move(text));
  }
  return urls;
}

}  // namespace

void handle_opened_urls(App& app, std::string_view payload) {
  const auto urls = opened_url_list(payload);
  if (!urls) return;
  for (const auto& text : *urls) {
    // Every text here has already parsed in opened_url_list.
    const auto url = *parse_url(text);
    if (matches_internal_url(url, internal_url::update_relaunch)) {
      apply_update(app);
    } else if (matches_internal_url(url, internal_url::notify)) {
      notify_from_url(app, text);
    } else if (matches_internal_url(url, internal_url::splash_ready)) {
      on_splash_ready(app);
    } else if (const auto token = auth::token_from_url(url)) {
      complete_sign_in(app, resolve_web_url(), *token);
    }
  }
}

}  // namespace pelmor::app
