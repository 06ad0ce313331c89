#include "app/opened_urls.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/internal_urls.h"
#include "app/splash.h"
#include "app/update.h"
#include "app/url_checks.h"

namespace pelmor::app {
namespace {

// The URLs of the payload, or nothing when it is not an array of absolute URL texts.
std::optional<std::vector<std::string>> opened_url_list(std::string_view payload) {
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
    // Notification and sign-in links belong to notifications and sign-in.
    const auto url = parse_url(text);
    if (matches_internal_url(*url, internal_url::update_relaunch)) {
      apply_update(app);
    } else if (matches_internal_url(*url, internal_url::splash_ready)) {
      on_splash_ready(app);
    }
  }
}

}  // namespace pelmor::app
