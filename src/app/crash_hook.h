// The program's one fatal path. Whatever ends the program abnormally — an explicit `fatal`, an
// exception nobody caught, or a crash signal — leaves the same record: a "pelmor panic: " line on
// standard error and the same description appended to crash.log in the crash folder
// ($LOCALAPPDATA/Pelmor, else $HOME/.pelmor, else nowhere).
#pragma once

#include <source_location>
#include <string_view>

namespace pelmor::app {

// Installs the terminate handler and the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT.
// Reads the environment once, so call it first thing in main, before any other thread starts.
void install_crash_hook();

// Records "panicked at {file}:{line}:{col}:\n{message}" and ends the process with SIGABRT.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace pelmor::app
