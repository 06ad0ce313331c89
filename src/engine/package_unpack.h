// Checking a downloaded package against its digest and unpacking it into its version folder,
// where a hostile archive can write nothing outside that folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmor::engine {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Reads `package`, compares its digest with `expected_sha256` (surrounding white space and
// ASCII case ignored; on a mismatch the package is deleted) and unpacks every entry in index
// order into `version_folder`: names holding ".." and names that would land outside the folder
// are skipped, and no permission bits or links are taken from the archive.
std::expected<void, std::string> verify_and_unpack(const std::filesystem::path& package,
                                                   std::string_view expected_sha256,
                                                   const std::filesystem::path& version_folder);

}  // namespace pelmor::engine
