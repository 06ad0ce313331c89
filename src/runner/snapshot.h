// The hub's history of a build, kept as git commits in the project folder on this computer.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pelmor::runner {

// Every commit is made under this identity, given to git on its command line only, so the
// user's own git identity is neither used nor changed. The address is on the reserved
// `.invalid` domain, which never resolves anywhere.
inline constexpr std::string_view commit_email = "runner@pelmor.invalid";

// Commits everything in `folder`: payload {"saved", "sha"}, with `saved` false and `sha` null
// when there is nothing to save, the folder is not a repository or a git step exits with a
// failure status. A command that cannot run, is stopped or runs out of time fails with the
// command's sentence.
std::expected<nlohmann::json, std::string> git_save(const std::filesystem::path& folder);

// Payload {"sha"}: the current commit of `folder`, or null. Never fails.
nlohmann::json git_head(const std::filesystem::path& folder);

}  // namespace pelmor::runner
