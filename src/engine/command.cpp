#include "engine/command.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/build_state.h"
#include "engine/policy.h"
#include "engine/process_group.h"
#include "engine/shell_child.h"
#include "util/text.h"
#include "util/threads.h"

namespace pelmor::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStopped = "Stopped.";
constexpr const char* kCouldNotRun = "Couldn't run that command.";

// What the waiter learned about the child.
struct Outcome {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool streams_complete = false;
  // Nothing when waiting for the child failed; then there is no exited child left to reap.
  std::optional<std::int32_t> exit_code;
};

// What the calling thread and the waiter thread share about one command. The waiter only
// observes the child's exit without reaping it, so the child's id, and with it the id of its
// process group, stays reserved until whichever side comes last reaps it under `mutex`. A
// group kill made under the same lock can therefore never reach a group that reused the id.
struct Call {
  explicit Call(pid_t child_pid) : pid(child_pid) {}

  const pid_t pid;
  std::mutex mutex;
  std::optional<Outcome> outcome;
  bool caller_gone = false;
  std::atomic<bool> arrived{false};
};

// Reads both pipes at once until both are closed; reading one after the other would stall a
// command that fills the other pipe first.
void read_streams(util::UniqueFd out, util::UniqueFd err, Outcome& outcome) {
  util::UniqueFd* fds[] = {&out, &err};
  std::string* sinks[] = {&outcome.stdout_bytes, &outcome.stderr_bytes};
  char buffer[65536];
  while (out || err) {
    pollfd polls[2];
    for (int i = 0; i < 2; ++i) polls[i] = {fds[i]->get(), POLLIN, 0};
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return;
      }
    }
  }
  outcome.streams_complete = true;
}

std::optional<std::int32_t> await_exit_without_reaping(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 1;
}

// The waiter thread: it owns the pipes, learns how the child ended and hands the outcome over.
// When the caller has already given up on the command, it reaps the child itself.
void wait_for_child(std::shared_ptr<Call> call, util::UniqueFd out, util::UniqueFd err) {
  Outcome outcome;
  try {
    read_streams(std::move(out), std::move(err), outcome);
  } catch (const std::exception&) {
    // Output too large to hold: the pipes are closed by now, so the command meets a broken
    // pipe and ends, and the call reports that it could not run the command.
    outcome = Outcome{};
  }
  outcome.exit_code = await_exit_without_reaping(call->pid);
  {
    std::lock_guard lock(call->mutex);
    if (call->caller_gone && outcome.exit_code) reap_child(call->pid);
    call->outcome = std::move(outcome);
    call->arrived.store(true);
  }
  wake_build_waiters();
}

std::expected<CommandOutput, std::string> finish(Call& call) {
  std::lock_guard lock(call.mutex);
  const Outcome& outcome = *call.outcome;
  if (outcome.exit_code) reap_child(call.pid);
  if (!outcome.exit_code || !outcome.streams_complete) return std::unexpected(kCouldNotRun);
  return CommandOutput{util::lossy_utf8(outcome.stdout_bytes), *outcome.exit_code,
                       util::lossy_utf8(outcome.stderr_bytes)};
}

std::expected<CommandOutput, std::string> kill_and_leave(Call& call) {
  std::lock_guard lock(call.mutex);
  // Without an exit status the child may have been reaped elsewhere and its id reused.
  const bool child_held = !call.outcome || call.outcome->exit_code;
  if (child_held) kill_process_group(call.pid);
  if (call.outcome && call.outcome->exit_code) reap_child(call.pid);
  call.caller_gone = true;
  return std::unexpected(std::string(command_stopped));
}

Clock::time_point deadline_after(Clock::time_point start, std::uint64_t timeout_secs) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (timeout_secs >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return start + std::chrono::seconds(timeout_secs);
}

}  // namespace

std::expected<CommandOutput, std::string> run_command(const std::filesystem::path& folder,
                                                      const std::string& command,
                                                      std::uint64_t timeout_secs) {
  if (const auto reason = blocked_reason(command)) {
    return CommandOutput{"", 126, std::string(*reason)};
  }
  if (take_stop_request()) return std::unexpected(kStopped);

  BuildActivity activity;
  auto child = spawn_shell(folder, command);
  if (!child) return std::unexpected(kCouldNotRun);

  auto call = std::make_shared<Call>(child->pid());
  const bool waiting = util::start_thread([call, out = std::move(child->stdout_pipe()),
                                           err = std::move(child->stderr_pipe())]() mutable {
    wait_for_child(std::move(call), std::move(out), std::move(err));
  });
  // Without a waiter nobody would reap the child: dropping it kills its group and reaps it.
  if (!waiting) return std::unexpected(kCouldNotRun);
  child->release();

  const auto deadline = deadline_after(Clock::now(), timeout_secs);
  bool stop_taken = take_stop_request();
  while (!stop_taken) {
    if (Clock::now() > deadline) break;
    if (call->arrived.load()) return finish(*call);
    wait_for_stop_or(call->arrived, deadline);
    stop_taken = take_stop_request();
  }
  return kill_and_leave(*call);
}

}  // namespace pelmor::engine
