// Sign-in as the program completes it: tokens from the loopback listener, from deep links and
// from a second launch all end here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/app.h"

namespace pelmor::app {

// Opens the sign-in listener; each token it receives completes the sign-in on the main thread.
// Returns the listener's port.
std::expected<std::uint16_t, std::string> open_sign_in_listener(App& app);

// Main thread. Brings window `main` forward and claims the session: through the gate into its
// jar, then the app view shows the dashboard (or the sign-in page with an error); without the
// gate the app view opens the claim address itself, so its own cookie store gets the session.
void complete_sign_in(App& app, std::string_view web_url, std::string_view token);

// Completes the sign-in when `text` is an absolute URL that carries a sign-in token; any other
// text is ignored.
void complete_sign_in_from(App& app, std::string_view web_url, std::string_view text);

}  // namespace pelmor::app
