// The process-wide table of running agent sessions, behind one lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace pelmor::engine {

// Owns one started agent until the last holder lets go, which reaps it. While anybody holds
// it the process id cannot be reused, so killing its group never reaches a stranger.
class AgentProcess {
 public:
  explicit AgentProcess(pid_t pid) : pid_(pid) {}
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

enum class Conflict { none, same_engine, same_folder };

// The first session, in table order, with the same engine id or the same canonical folder.
Conflict find_conflict(std::string_view engine_id, const std::filesystem::path& folder);

// Appends the session unless a conflict appeared meanwhile; on a conflict nothing is changed.
Conflict register_session(std::string engine_id, std::filesystem::path folder,
                          std::shared_ptr<AgentProcess> process, util::UniqueFd input);

// Takes out the first session with that id that runs `instance`, kills that process and
// closes its input. A pump that outlives its session thereby never removes a newer session
// that took over the same id.
void remove_engine_session(std::string_view engine_id, const AgentProcess* instance);

}  // namespace pelmor::engine
