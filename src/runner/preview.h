// A local preview: the project's development server started on a free loopback port.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace pelmor::runner {

// How long a preview may run before it is stopped.
inline constexpr std::uint64_t preview_limit_secs = 1800;

// Starts `command` followed by " --port N" in `folder` on a thread of its own, N being a port
// that was free a moment before, and answers at once with the payload {"port": N}. A command
// the safety policy refuses fails with the policy's sentence and starts nothing. What becomes
// of the process later is not reported.
std::expected<nlohmann::json, std::string> start_preview(const std::filesystem::path& folder,
                                                         const nlohmann::json* command);

}  // namespace pelmor::runner
