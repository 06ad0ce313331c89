/*
 * Checks the paths that the tray, menus and notifications ask for and loads them in the app view.
 * sanitize_app_path accepts a trimmed path only when it is exactly a section or a section followed
 * by one item id. navigate_app_to_path reduces both that path and the view's current URL with
 * path_key, and loads nothing when they match.
 */
#include "app/app_paths.h"

#include <algorithm>
#include <array>

#include "app/startup_config.h"
#include "app/url_checks.h"
#include "app/windows.h"
#include "service/urls.h"
#include "util/text.h"

namespace pelmor::app {
namespace {

constexpr std::array<std::string_view, 6> sections = {"/chat", "/apps",      "/jobs",
                                                      "/team", "/dashboard", "/connectors"};
constexpr std::array<std::string_view, 4> item_sections = {"/chat/", "/jobs/", "/team/",
                                                           "/apps/"};

bool is_item_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

}  // namespace

std::optional<std::string> sanitize_app_path(std::string_view text) {
  const auto path = util::trim(text);
  if (!path.starts_with('/')) return std::nullopt;
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find("//") != std::string_view::npos) {
    return std::nullopt;
  }
  if (std::ranges::find(sections, path) != sections.end()) return std::string(path);
  for (const auto section : item_sections) {
    // The remainder must be one id, so "/chat/a1-b" passes and "/chat/a/b" fails, since "/" is not
    // an id character.
    if (path.starts_with(section) && is_item_id(path.substr(section.size()))) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

std::string path_key(std::string_view text) {
  // "/chat/?tab=1" becomes "/chat", so the view's current URL matches a request that differs only
  // by query or trailing slash.
  text = text.substr(0, text.find_first_of("?#"));
  const auto key = service::strip_trailing_slashes(util::trim(text));
  return key.empty() ? "/" : std::string(key);
}

void navigate_app_to_path(App& app, std::string_view text) {
  const auto path = sanitize_app_path(text);
  if (!path) return;
  if (const auto current = app.shell.view_url(app_view)) {
    if (const auto url = parse_url(*current);
        url && path_key(url->encoded_path()) == path_key(*path)) {
      return;
    }
  }
  const std::string base = app.gate ? app.gate->origin : resolve_web_url();
  // Each accepted path begins with "/", so the base loses its trailing slashes before the two are
  // joined.
  const std::string target = std::string(service::strip_trailing_slashes(base)) + *path;
  if (parse_url(target)) app.shell.navigate_view(app_view, target);
}

}  // namespace pelmor::app
