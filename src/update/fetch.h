// The updater's HTTP calls: the manifest as text and the package into a file, each with time
// limits and a size cap, following no redirects.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pelmor::update {

// Bytes received so far and the whole size (0 while unknown).
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Takes every byte of the body as it arrives, in order; false stops the download.
using Tap = std::function<bool(std::string_view bytes)>;

std::expected<std::string, std::string> fetch_text(const std::string& url, std::size_t max_bytes);

// Hands the body to `take` as it arrives.
std::expected<void, std::string> fetch_streamed(const std::string& url, std::uint64_t max_bytes,
                                                const Progress& progress, const Tap& take);

// Writes the body to `file` (created 0600, replaced whole); on failure nothing is left there.
std::expected<void, std::string> fetch_to_file(const std::string& url,
                                               const std::filesystem::path& file,
                                               std::uint64_t max_bytes, const Progress& progress);

}  // namespace pelmor::update
