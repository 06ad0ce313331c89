#include "engine/session_table.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/build_state.h"
#include "engine/process_group.h"
#include "engine/session.h"

namespace pelmor::engine {
namespace {

namespace fs = std::filesystem;

struct EngineSession {
  std::string engine_id;
  fs::path folder;
  std::shared_ptr<AgentProcess> process;
  util::UniqueFd input;
  // Each session counts as a running build while it is in the table.
  BuildActivity activity;
};

struct SessionTable {
  std::mutex mutex;
  std::vector<EngineSession> sessions;
};

// Never destroyed: detached pump threads may still remove their session while the program
// exits.
SessionTable& table() {
  static SessionTable* const instance = new SessionTable;
  return *instance;
}

Conflict conflict_locked(const SessionTable& t, std::string_view engine_id,
                         const fs::path& folder) {
  for (const auto& session : t.sessions) {
    if (session.engine_id == engine_id) return Conflict::same_engine;
    if (session.folder == folder) return Conflict::same_folder;
  }
  return Conflict::none;
}

// An agent that has closed its input must not end the program through SIGPIPE: the signal is
// blocked on this thread for the write, and one it raised is taken before unblocking.
class BrokenPipeBlocked {
 public:
  BrokenPipeBlocked() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~BrokenPipeBlocked() {
    if (raised_) {
      const timespec now{};
      while (sigtimedwait(&set_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  BrokenPipeBlocked(const BrokenPipeBlocked&) = delete;
  BrokenPipeBlocked& operator=(const BrokenPipeBlocked&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t previous_;
  bool raised_ = false;
};

void write_bounded(int fd, std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::milliseconds(input_time_limit_ms);
  BrokenPipeBlocked blocked;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
      if (left.count() <= 0 ||
          (::poll(&writable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
        return;
      }
      continue;
    }
    if (n < 0 && errno == EPIPE) blocked.raised();
    return;
  }
}

}  // namespace

AgentProcess::~AgentProcess() { reap_child(pid_); }

Conflict find_conflict(std::string_view engine_id, const fs::path& folder) {
  SessionTable& t = table();
  std::lock_guard lock(t.mutex);
  return conflict_locked(t, engine_id, folder);
}

Conflict register_session(std::string engine_id, fs::path folder,
                          std::shared_ptr<AgentProcess> process, util::UniqueFd input) {
  // Our end only: the agent reads from its own end of the pipe, which stays blocking.
  if (input) ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
  SessionTable& t = table();
  std::lock_guard lock(t.mutex);
  if (const Conflict conflict = conflict_locked(t, engine_id, folder); conflict != Conflict::none) {
    return conflict;
  }
  t.sessions.push_back(EngineSession{std::move(engine_id), std::move(folder), std::move(process),
                                     std::move(input), BuildActivity()});
  return Conflict::none;
}

void remove_engine_session(std::string_view engine_id, const AgentProcess* instance) {
  std::optional<EngineSession> removed;
  {
    SessionTable& t = table();
    std::lock_guard lock(t.mutex);
    for (auto it = t.sessions.begin(); it != t.sessions.end(); ++it) {
      if (it->engine_id == engine_id && it->process.get() == instance) {
        ::kill(it->process->pid(), SIGKILL);
        removed = std::move(*it);
        t.sessions.erase(it);
        break;
      }
    }
  }
  // Closing the input, counting the build as ended and perhaps reaping the agent happen here,
  // outside the lock.
}

void engine_in(std::string_view engine_id, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  SessionTable& t = table();
  std::lock_guard lock(t.mutex);
  for (const auto& session : t.sessions) {
    if (session.engine_id != engine_id) continue;
    if (session.input) write_bounded(session.input.get(), text);
    return;
  }
}

void stop_engine_sessions(std::string_view engine_id_filter) {
  std::vector<std::pair<std::string, std::shared_ptr<AgentProcess>>> matching;
  {
    SessionTable& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& session : t.sessions) {
      if (engine_id_filter.empty() || session.engine_id == engine_id_filter) {
        matching.emplace_back(session.engine_id, session.process);
      }
    }
  }
  for (const auto& [engine_id, process] : matching) {
    // Holding the process keeps it unreaped, so its group id still names its own group.
    kill_process_group(process->pid());
    remove_engine_session(engine_id, process.get());
  }
}

}  // namespace pelmor::engine
