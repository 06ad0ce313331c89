// Installing the coding agent (the engineer): one folder per version below engine/ in the
// application data folder, downloaded from the package the service's manifest names.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/hub_link.h"

namespace pelmor::engine {

inline constexpr std::string_view engine_folder_name = "engine";
inline constexpr std::string_view agent_program = "codex-acp";
inline constexpr std::string_view main_program = "codex";
inline constexpr std::string_view setup_failed = "Couldn't set up the engineer. Try again.";

// The greatest name, in plain byte order, of the folders of engine/ that hold a regular file
// codex-acp and are named in valid UTF-8; nothing when there is none or engine/ is unreadable.
std::optional<std::string> newest_installed_version(const std::filesystem::path& data_folder);

// Makes sure a version of the agent is installed and returns its folder. An installed version
// is always taken without asking the service; otherwise the manifest's version is downloaded,
// checked and unpacked. Progress goes to the hub as `engine_setup` messages for `progress_id`.
// Blocks; the failure is a sentence for the user.
std::expected<std::filesystem::path, std::string> ensure_engine(const HubLink& hub,
                                                                std::string_view progress_id);

// A name that can stand as one folder below ours: not empty, ".", "..", and without "/", "\"
// or NUL. Versions and engine ids from the service are checked with it before any path is
// built from them, so they can never reach outside engine/.
bool is_plain_folder_name(std::string_view name);

}  // namespace pelmor::engine
