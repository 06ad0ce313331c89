// Starting a child program as the leader of a process group of its own, with pipes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace pelmor::engine {

struct SpawnRequest {
  // A path, or a bare name looked up in the runner's PATH.
  std::string program;
  std::vector<std::string> arguments;  // after the program name
  // The child's whole environment, as "NAME=value" entries.
  std::vector<std::string> environment;
  std::filesystem::path folder;
  // A pipe for standard input; without it the child reads the null device.
  bool with_input = false;
};

// Our ends of the child's pipes; `input` is set only when it was asked for.
struct SpawnedChild {
  pid_t pid = -1;
  util::UniqueFd input;
  util::UniqueFd output;
  util::UniqueFd errors;
};

// Starts the child with both outputs to pipes, a new process group led by it, and every signal
// back to its default. Nothing when it cannot be started, including a missing folder and any
// text holding a NUL byte, which exec would silently cut short.
std::optional<SpawnedChild> spawn_group_leader(const SpawnRequest& request);

}  // namespace pelmor::engine
