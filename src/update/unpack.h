// Unpacks a release package (a zip file) into a folder, refusing anything that could reach
// outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace pelmor::update {

// A package many times larger than the program is a bomb, not a release.
constexpr std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;

// The rules both ways of unpacking share. A name is taken only below `top/`, with no absolute
// part, "..", "." or empty part, backslash or NUL.
bool is_safe_entry_name(std::string_view name, std::string_view top);

// The mode an entry is written with, from the Unix mode in its attributes (0 when it has none):
// folders and regular files only, files 0755 when any execute bit is set and 0644 otherwise.
// Nothing for a link or any other kind of file.
std::optional<mode_t> installed_mode(mode_t unix_mode, bool folder);

// Extracts every entry of `package` below `target` (which must exist). Only folders and
// regular files are taken; an entry with an absolute name, a ".." part, a backslash, a link or
// a name outside `top/` fails the whole unpacking. Files keep their execute bits.
std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& target,
                                                std::string_view top);

}  // namespace pelmor::update
