// Which developer tools a web build needs that this computer lacks.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

namespace pelmor::runner {

// How long one version check may take before the program is taken as present and ended. A
// shim such as corepack's `pnpm` may set out to download the real program and hang, which
// would otherwise hold the whole hub session.
inline constexpr std::chrono::seconds tool_check_limit{30};

// Payload {"missing"}: a sentence for each tool that cannot be started, in the order Node.js,
// Git, then one for the pnpm/npm pair when neither starts. Blocks while the checks run.
nlohmann::json preflight(std::chrono::milliseconds check_limit = tool_check_limit);

}  // namespace pelmor::runner
