// The wording of a failed system call, for error values and log lines.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::util {

// "{what}: {the system's description of errno}". Read errno before anything else can change it.
std::string errno_text(std::string_view what);

}  // namespace pelmor::util
