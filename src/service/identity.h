// Who this program is, wherever the product name, version or identifier is needed.
#pragma once

#include <string_view>

namespace pelmor::service {

inline constexpr std::string_view product_name = "Pelmor";
// The build's version (the project version in CMakeLists.txt), defined with the service origin
// in build_constants.cpp: a program linked with another copy of that file is another version.
extern const std::string_view version;
inline constexpr std::string_view app_identifier = "com.pelmor.app";
// The operating-system word of the user agent and of the client headers sent to the service.
inline constexpr std::string_view os_word = "linux";

}  // namespace pelmor::service
