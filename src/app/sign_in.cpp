/*
 * Completes sign-in from a token in one of two ways. With a gate, it claims the session on a
 * worker and then sends the app view to the address that the result picks. Without one, it sends
 * the app view to the claim address. Tokens from the listener and from URLs both end in
 * complete_sign_in.
 */
#include "app/sign_in.h"

#include "app/url_checks.h"
#include "app/windows.h"
#include "auth/claim.h"
#include "auth/listener.h"
#include "auth/token.h"
#include "service/endpoints.h"

namespace pelmor::app {

std::expected<std::uint16_t, std::string> open_sign_in_listener(App& app) {
  return auth::start_sign_in_listener([&app](std::string token) {
    app.post([&app, token = std::move(token)] { complete_sign_in(app, app.web_url, token); });
  });
}

void complete_sign_in(App& app, std::string_view web_url, std::string_view token) {
  focus_main_window(app);
  if (app.gate) {
    app.effects.spawn([&app, gate = app.gate, token = std::string(token)] {
      const bool signed_in = auth::claim_session(*gate, token);
      app.post([&app, target = auth::after_claim_address(gate->origin, signed_in)] {
        // The address is loaded only when it parses as an absolute URL.
        if (parse_url(target)) app.shell.navigate_view(app_view, target);
      });
    });
    return;
  }
  std::string claim(web_url);
  claim += service::endpoints::api_prefix;
  claim += service::endpoints::sign_in_claim;
  claim += "?token=";
  claim += token;
  app.shell.navigate_view(app_view, claim);
}

void complete_sign_in_from(App& app, std::string_view web_url, std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return;
  if (const auto token = auth::token_from_url(*url)) complete_sign_in(app, web_url, *token);
}

}  // namespace pelmor::app
