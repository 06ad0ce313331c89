// Launch at login: an XDG autostart entry, "com.pelmor.app.desktop" in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), that starts the installed
// program when the user logs in.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pelmor::app {

// Where the entry lives; nothing when neither XDG_CONFIG_HOME (absolute) nor HOME is set.
std::optional<std::filesystem::path> autostart_entry_path();

// Whether the entry is there and not hidden; an error when that cannot be told.
std::expected<bool, std::string> launch_at_login_enabled();
std::expected<void, std::string> enable_launch_at_login();
std::expected<void, std::string> disable_launch_at_login();

// The program a login should start: the AppImage file itself when the program runs from one
// (its own path lies in a mount that is gone after the run), else the program's own file.
std::optional<std::filesystem::path> installed_program();
// The file a process's "/proc/<pid>/exe" link names, as a login should start it (in an install
// folder that updates itself, through its `current` link): nothing when the file is gone or its
// path cannot be written into the entry.
std::optional<std::filesystem::path> program_file(const std::filesystem::path& exe_link);

// The entry's text for that program; nothing when its path cannot be written into the entry.
std::optional<std::string> autostart_entry(const std::filesystem::path& program);

}  // namespace pelmor::app
