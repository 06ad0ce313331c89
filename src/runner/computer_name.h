// The name under which this computer appears in the web application.
#pragma once

#include <string>

namespace pelmor::runner {

// COMPUTERNAME, else HOSTNAME (only when COMPUTERNAME is unset), trimmed; else what the
// `hostname` program prints; else "Desktop". Never empty; at most 80 characters.
std::string computer_name();

}  // namespace pelmor::runner
