// Forwarding of a page's API call to the service, with the session cookies and the client
// headers added, and the service's answer streamed back on the page's connection.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "gateway/connection.h"
#include "gateway/headers.h"

namespace pelmor::gateway {

struct GateState;

// Sends the request to the API base URL joined with `target` and streams the answer back as it
// arrives. A call that gets no answer is answered with 502; an error is returned when writing
// to the page or reading the service's body fails after the head was sent.
std::expected<void, std::string> forward_api_request(const GateState& state,
                                                     const Socket& connection,
                                                     std::string_view method,
                                                     std::string_view target,
                                                     const HeaderList& headers,
                                                     const std::string& body);

}  // namespace pelmor::gateway
