// Who this program is, wherever the product name, version or identifier is needed.
#pragma once

#include <string_view>

namespace pelmor::service {

inline constexpr std::string_view product_name = "Pelmor";
inline constexpr std::string_view version = "0.0.15";
inline constexpr std::string_view app_identifier = "com.pelmor.app";
// The operating-system word of the user agent and of the client headers sent to the service.
inline constexpr std::string_view os_word = "linux";

}  // namespace pelmor::service
