#include "app/navigation.h"

#include "app/internal_urls.h"
#include "app/menu.h"
#include "app/notify.h"
#include "app/offline.h"
#include "app/splash.h"
#include "app/update.h"
#include "app/url_checks.h"
#include "util/text.h"

namespace pelmor::app {
namespace {

using shell::Navigation;

bool has_scheme_and_host_of(boost::urls::url_view url, std::string_view address) {
  const auto internal = parse_url(address);
  return internal && util::iequals_ascii(url.scheme(), internal->scheme()) &&
         host_text(url) == host_text(*internal);
}

// "pelmor://open?url=...": only the desktop sign-in pages may be opened this way, so a page
// cannot use the program to launch arbitrary addresses in the browser.
void open_sign_in_page(App& app, boost::urls::url_view url) {
  const auto target_text = query_value(url, "url");
  if (!target_text) return;
  const auto target = parse_url(*target_text);
  if (target && is_web_scheme(*target) && is_auth_path(*target)) open_external(app, *target_text);
}

}  // namespace

Navigation app_navigation_policy(App& app, std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return Navigation::deny;

  if (matches_internal_url(*url, internal_url::update_relaunch)) {
    apply_update(app);
    return Navigation::deny;
  }
  if (has_scheme_and_host_of(*url, internal_url::menu)) {
    open_app_menu(app);
    return Navigation::deny;
  }
  if (matches_internal_url(*url, internal_url::notify)) {
    notify_from_url(app, text);
    return Navigation::deny;
  }

  if (matches_internal_url(*url, internal_url::offline_down)) {
    probe_now(app);
    return Navigation::deny;
  }
  if (matches_internal_url(*url, internal_url::offline_retry)) {
    retry_offline(app);
    return Navigation::deny;
  }
  if (matches_internal_url(*url, internal_url::splash_ready)) {
    on_splash_ready(app);
    return Navigation::deny;
  }
  if (util::iequals_ascii(url->scheme(), "pelmor") && host_text(*url) == internal_url::open_host) {
    open_sign_in_page(app, *url);
    return Navigation::deny;
  }
  // The browser sign-in starts here and ends at the program's loopback listener; on the app's
  // own origin the page also proceeds, so it can show that sign-in is under way. Only web pages
  // go to the opener: any other scheme would start whatever program the desktop has for it.
  if (is_web_scheme(*url) && is_auth_path(*url)) {
    open_external(app, text);
    return same_origin(*url, app.base_url) ? Navigation::allow : Navigation::deny;
  }
  if (same_origin(*url, app.base_url)) return Navigation::allow;
  // Addresses on this computer are refused without opening anything, so a page cannot send the
  // user's browser to local services.
  if (is_web_scheme(*url) && !is_loopback_host(*url)) open_external(app, text);
  return Navigation::deny;
}

void new_window_policy(App& app, std::string_view text) {
  const auto url = parse_url(text);
  if (!url || same_origin(*url, app.base_url)) return;
  if (is_web_scheme(*url)) open_external(app, text);
}

void open_external(App& app, std::string_view target) {
  app.shell.open_external(target, {});
}

}  // namespace pelmor::app
