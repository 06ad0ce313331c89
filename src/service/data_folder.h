// The application data folder, where the program keeps its small files.
#pragma once

#include <filesystem>
#include <optional>

namespace pelmor::service {

// The user's XDG data folder: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<std::filesystem::path> user_data_home();

// The user's XDG configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::filesystem::path> user_config_home();

// The per-user folder of the application: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share, joined with the application identifier. Nothing when neither resolves.
std::optional<std::filesystem::path> app_data_folder();

}  // namespace pelmor::service
