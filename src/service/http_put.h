// Sending a body to an upload URL that the hub hands out.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::service {

// PUTs `body` to the https URL `url` with the header "content-type: application/octet-stream"
// and nothing of the program's own beyond what HTTP needs to carry a body (Host and
// Content-Length): the URL carries whatever authorization the hub put into it. True when a 2xx
// answer came back for the whole body; any other status (a redirect included, which is not
// followed), a refused certificate, a URL holding a NUL byte, or a failure to send or to
// receive is false.
bool put_octet_stream(const std::string& url, std::string_view body);

}  // namespace pelmor::service
