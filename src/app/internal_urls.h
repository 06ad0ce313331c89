// The internal addresses through which the pages talk to the program: scheme `pelmor`, an area
// as host and an action as path.
#pragma once

#include <string_view>

namespace pelmor::app::internal_url {

inline constexpr std::string_view update_relaunch = "pelmor://update/relaunch";
inline constexpr std::string_view menu = "pelmor://menu";
inline constexpr std::string_view notify = "pelmor://notify";
inline constexpr std::string_view offline_down = "pelmor://offline/down";
inline constexpr std::string_view offline_retry = "pelmor://offline/retry";
inline constexpr std::string_view splash_ready = "pelmor://splash/ready";
// Opens the sign-in page named by its `url` query key in the system browser.
inline constexpr std::string_view open_host = "open";

}  // namespace pelmor::app::internal_url
