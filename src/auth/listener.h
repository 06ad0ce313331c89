// The sign-in listener: a small HTTP listener on 127.0.0.1 to which the browser is sent at the
// end of a sign-in, with the one-time token in the query of "/ok".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pelmor::auth {

// Called on the listener thread with each valid token, after the browser has its answer.
using TokenHandler = std::function<void(std::string token)>;

// The page the browser shows once the token has arrived.
inline constexpr std::string_view signed_in_page =
    "<!doctype html><meta charset=utf-8><title>Pelmor</title><body style=\"font-family:"
    "system-ui;background:#0c0c0e;color:#e4e4e7;display:flex;align-items:center;"
    "justify-content:center;height:100vh;margin:0\"><p>Signed in. You can close this tab and "
    "return to Pelmor.</p>";

// How long one client may take to send its request before it is dropped unanswered.
inline constexpr std::chrono::milliseconds listener_read_timeout{2'000};

// Opens the listener on 127.0.0.1 with a port of the system's choosing and starts its thread,
// which serves one connection at a time for the life of the process. Returns the port, or why
// the listener could not be opened.
std::expected<std::uint16_t, std::string> start_sign_in_listener(TokenHandler on_token);

}  // namespace pelmor::auth
