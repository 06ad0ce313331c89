// Paths of the hosted service's endpoints as the subsystems call them.
#pragma once

#include <string_view>

namespace pelmor::service::endpoints {

// Below the web URL: the page the app view starts on.
inline constexpr std::string_view start_path = "/dashboard";
// Below the API base URL.
inline constexpr std::string_view api_prefix = "/_api";
inline constexpr std::string_view sign_in_claim = "/auth/desktop/claim";
inline constexpr std::string_view runner_socket = "/runner/ws";
inline constexpr std::string_view engine_manifest = "/runner/engine";
// Below the service origin.
inline constexpr std::string_view release_manifest = "/desktop/latest.json";

}  // namespace pelmor::service::endpoints
