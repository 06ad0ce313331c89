// The address of the hub's WebSocket, built from the API base URL and the runner token.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelmor::runner {

// application/x-www-form-urlencoded: space becomes "+", every byte other than letters, digits
// and "*", "-", ".", "_" becomes a %XX escape.
std::string form_encode(std::string_view text);

// The base with https:// turned into wss:// (http:// into ws://), without trailing slashes,
// followed by /runner/ws and the query pair token=<token>. Nothing (the reason "bad api url")
// when the base has neither scheme or the result does not parse as a URL.
std::expected<std::string, std::string> hub_socket_url(std::string_view api_base,
                                                       std::string_view token);

}  // namespace pelmor::runner
