// libcurl's process-wide set-up, shared by every subsystem that makes HTTP calls.
#pragma once

#include <expected>
#include <string>

namespace pelmor::service {

// Sets libcurl up once for the whole process; later calls only report the first outcome.
// Every caller runs it before its first transfer, since transfers run on many threads.
std::expected<void, std::string> ensure_http_client();

}  // namespace pelmor::service
