// What start-up decides before any window exists: where the web application lives, whether the
// interface files are installed beside the program, and what the app view starts with.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::app {

// PELMOR_WEB_URL trimmed when it is set, valid text and not blank (trailing slashes kept);
// else the service origin. Reads the environment afresh on every call.
std::string resolve_web_url();

// True when the folder's index.html reads as text holding both "/assets/" and id="root".
bool has_spa(const std::filesystem::path& folder);

// The base URL without its trailing slashes, followed by "/dashboard". Fails with "web url"
// when the result is not an absolute URL as the navigation rules read one.
std::expected<std::string, std::string> start_url(std::string_view base_url);

// The app view's script for every document: the bridge, then the gate script (empty in remote
// mode), then the assignment that gives the page the web URL.
std::string compose_init_script(std::string_view bridge_script, std::string_view gate_script,
                                std::string_view web_url);

// The app view's user agent; the service reads the sign-in listener's port from it.
std::string app_user_agent(unsigned short loopback_port);

// Where the program keeps its read-only data: <folder of the executable>/../share/pelmor.
std::optional<std::filesystem::path> resource_folder();

}  // namespace pelmor::app
