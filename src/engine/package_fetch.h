// The installer's HTTP requests: the manifest into memory and the package onto disk, each
// failure turned into the sentence the user gets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pelmor::engine {

inline constexpr std::string_view no_connection =
    "Couldn't download the engineer. Check your connection and try again.";
inline constexpr std::string_view save_failed =
    "Couldn't save the engineer on this computer. Try again.";

std::expected<std::string, std::string> fetch_manifest(const std::string& url);

// Streams the body to `target` (created with its folder, or truncated) in chunks of up to
// 64 KiB, within `time_limit` for the whole transfer. `progress` gets the download's percent
// (0 to 99) after each chunk when the answer gave a non-zero length.
std::expected<void, std::string> download_package(const std::string& url,
                                                  const std::filesystem::path& target,
                                                  std::chrono::seconds time_limit,
                                                  const std::function<void(unsigned)>& progress);

// Content-Length as sent: decimal digits after at most one "+"; nothing for anything else,
// overflow included.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace pelmor::engine
