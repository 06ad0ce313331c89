// The hub operations on a project folder: snapshots, uploads, the tool check and previews.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::runner {

// Runs the project operation `op` in `folder` (an existing directory) with the request's
// `args` (null when absent) and gives its payload or its sentence; nothing when `op` is not a
// project operation.
std::optional<std::expected<nlohmann::json, std::string>> answer_project_op(
    std::string_view op, const std::filesystem::path& folder, const nlohmann::json* args);

}  // namespace pelmor::runner
