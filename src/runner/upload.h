// Taking the finished project home: the whole repository packed into one git bundle and PUT
// to an upload URL that the hub hands out.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pelmor::runner {

// The bundle's name in the project folder while an upload is prepared.
inline constexpr std::string_view bundle_file_name = ".pelmor-bundle";

// Packs `folder` into the bundle, reads it whole, deletes it and PUTs it to `upload_url`
// (an https URL, else nothing is packed). Payload {"uploaded": true}, or the sentence that
// says which step failed.
std::expected<nlohmann::json, std::string> upload_artifacts(const std::filesystem::path& folder,
                                                            const nlohmann::json* upload_url);

}  // namespace pelmor::runner
