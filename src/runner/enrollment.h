// Enrollment of this computer as a build runner: the runner token on disk, the one runner
// thread of the process and the generation counter that tells it a new token has arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::runner {

inline constexpr std::string_view token_file_name = "runner-token";
inline constexpr std::string_view save_failed = "Couldn't save this computer.";

// The process-wide counters of the runner. Tests make their own.
struct RunnerFlags {
  // Bumped by every enrollment; the hub session reconnects when it changes.
  std::atomic<std::uint64_t> generation{0};
  // Set by the first start; guarantees one runner thread.
  std::atomic<bool> started{false};
};

RunnerFlags& runner_flags();

// Writes the token, trimmed of white space at both ends, as the whole runner-token file of
// `data_folder` (created with its parents when missing). The file is written whole and is
// readable by its owner only, because it lets anyone holding it act as this computer.
// Fails with "Couldn't save this computer." and leaves any earlier file as it was.
std::expected<void, std::string> save_runner_token(
    const std::optional<std::filesystem::path>& data_folder, std::string_view token);

// The trimmed token on disk; nothing when the file is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_runner_token(const std::filesystem::path& data_folder);

// True when runner-token is an existing regular file: start-up then starts the runner.
bool has_runner_token(const std::optional<std::filesystem::path>& data_folder);

// Bumps the generation on every call; the first call also runs `launch`, which starts the
// runner thread. Two simultaneous calls launch exactly once.
void start_runner(RunnerFlags& flags, const std::function<void()>& launch);

// Stops every build: the pending stop request that the next or running shell command takes,
// and every agent session with its whole process group.
void stop_all_builds();

}  // namespace pelmor::runner
