// Unpacks a release package (a zip file) into a folder, refusing anything that could reach
// outside it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pelmor::update {

// Extracts every entry of `package` below `target` (which must exist). Only folders and
// regular files are taken; an entry with an absolute name, a ".." part, a backslash, a link or
// a name outside `top/` fails the whole unpacking. Files keep their execute bits.
std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& target,
                                                std::string_view top);

}  // namespace pelmor::update
