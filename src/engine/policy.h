// The fixed rules that keep shell commands from the hub inside the project folder: no
// privilege elevation, disk or registry changes, remote shells, publishing, deleting outside
// the project or powering the computer off.
#pragma once

#include <optional>
#include <string_view>

namespace pelmor::engine {

// The sentence that tells the user why `command` is refused, or nothing when it may run.
// The sentence is a constant of the program; callers pass it on unchanged.
std::optional<std::string_view> blocked_reason(std::string_view command);

}  // namespace pelmor::engine
