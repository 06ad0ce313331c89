// Where the hosted service lives and how request targets are joined to its API base URL.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::service {

// The origin of the hosted service, fixed at build time.
std::string_view service_origin();

// PELMOR_API_URL trimmed when it is set, valid text and not blank; else the service origin
// followed by "/_api". Reads the environment afresh on every call.
std::string api_base_url();

// Joins a request target (path and query) to a base URL; a leading "/_api" of the target is
// dropped because the base already stands for it.
std::string join_api_url(std::string_view base, std::string_view target);

// Removes every trailing "/".
std::string_view strip_trailing_slashes(std::string_view text);

}  // namespace pelmor::service
