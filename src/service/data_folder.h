// The application data folder, where the program keeps its small files.
#pragma once

#include <filesystem>
#include <optional>

namespace pelmor::service {

// The per-user folder of the application: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share, joined with the application identifier. Nothing when neither resolves.
std::optional<std::filesystem::path> app_data_folder();

}  // namespace pelmor::service
