// File helpers: every file the program writes is written whole, so a reader never sees half
// of one, even when the program dies mid-write.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace pelmor::util {

// Writes `bytes` to a temporary file beside `path`, syncs it and renames it over `path`.
// Missing parent folders are created. The file gets exactly `mode` (not widened by the umask
// default), so secrets can be written 0600 from the first byte.
std::expected<void, std::string> write_file_whole(const std::filesystem::path& path,
                                                  std::string_view bytes, mode_t mode = 0644);

// Writes all of `bytes` to `fd`, carrying on after interrupted calls.
bool write_all(int fd, std::string_view bytes);

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The running program's own file, as the system knows it; empty when it cannot be told.
std::filesystem::path running_executable();

}  // namespace pelmor::util
