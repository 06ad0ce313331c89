/*
 * Handles one start request. start_session gets the agent's version folder, checks the project
 * folder, checks the session table for conflicts, makes a session folder for the engine id, and
 * starts the agent as a group leader with an environment built here. It then registers the session
 * and starts two pump threads. pump_output passes each line of the agent's output to the hub; when
 * the output ends, it announces the exit and removes the session. pump_errors copies the agent's
 * standard error to the runner's. start_engine_session turns the outcome into the one result
 * message.
 */
#include <cstdio>
#include <cstdlib>

#include "engine/install.h"
#include "engine/line_reader.h"
#include "engine/process_group.h"
#include "engine/session.h"
#include "engine/session_table.h"
#include "engine/spawn.h"
#include "util/text.h"
#include "util/threads.h"

namespace pelmor::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view folder_unavailable = "That folder isn't available.";
constexpr std::string_view whole_drive = "Choose a project folder, not the whole drive.";
constexpr std::string_view home_folder = "Choose a project folder, not your home folder.";
constexpr std::string_view already_running = "This build session is already running.";
constexpr std::string_view folder_busy = "Another build is already running in this folder.";
constexpr std::string_view cannot_run =
    "This computer can't run builds safely yet. Build in the cloud instead.";

// The names copied from the runner's environment, in this order, when they are set there.
constexpr std::string_view passed_names[] = {"PATH",
                                             "PATHEXT",
                                             "SYSTEMROOT",
                                             "WINDIR",
                                             "COMSPEC",
                                             "TEMP",
                                             "TMP",
                                             "USERPROFILE",
                                             "HOME",
                                             "USERNAME",
                                             "USERDOMAIN",
                                             "APPDATA",
                                             "LOCALAPPDATA",
                                             "ProgramFiles",
                                             "ProgramData",
                                             "SystemDrive",
                                             "PROCESSOR_ARCHITECTURE"};

// Empty paths and paths with a NUL are refused before the filesystem is asked. The error_code
// overload makes a missing or unreadable path return false instead of throwing.
bool is_existing_folder(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code error;
  return fs::is_directory(path, error);
}

// If canonicalising fails, the path as given is used, so the later comparisons still have
// something to compare.
fs::path canonical_or_as_is(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

// USERPROFILE wins when both it and HOME are set.
std::optional<fs::path> home() {
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  if (const char* value = std::getenv("HOME")) return fs::path(value);
  return std::nullopt;
}

// The environment is built from scratch: only the listed names that are set, then fixed entries.
// CODEX_PATH names the main program in the version folder, CODEX_HOME names this engine's own
// session folder, and the model comes straight from the request.
std::vector<std::string> agent_environment(const fs::path& version_folder,
                                           const fs::path& session_folder,
                                           const EngineStart& start) {
  std::vector<std::string> entries;
  for (const auto name : passed_names) {
    if (const char* value = std::getenv(std::string(name).c_str())) {
      entries.push_back(std::string(name) + "=" + value);
    }
  }
  entries.push_back("LANG=C.UTF-8");
  const json config{{"features", {{"prefer_mxc", true}}}, {"model", start.model}};
  entries.push_back("CODEX_PATH=" + (version_folder / main_program).string());
  entries.push_back("CODEX_HOME=" + session_folder.string());
  entries.push_back("CODEX_CONFIG=" + hub_json(config));
  entries.push_back("INITIAL_AGENT_MODE=" + start.mode);
  entries.push_back("NO_BROWSER=1");
  return entries;
}

// Holding `process` keeps the agent unreaped while output is pumped. Passing its pointer to
// remove_engine_session means only this run's session is removed, not a newer one with the same
// id.
void pump_output(util::UniqueFd output, std::shared_ptr<AgentProcess> process,
                 std::string engine_id, std::function<void(std::string)> send) {
  LineReader reader(output.get());
  while (auto line = reader.next()) {
    // A line that is not valid UTF-8 ends the forwarding as if the output had ended, and the exit
    // is still announced.
    if (!util::is_valid_utf8(*line)) break;
    send(hub_json({{"type", "engine_out"}, {"engineId", engine_id}, {"line", std::move(*line)}}));
  }
  // The reading end is closed before the exit is sent, so the agent's output pipe has no reader
  // from this point on.
  output.reset();
  // The code sent is always 0; the agent's exit status is not collected here.
  send(hub_json({{"type", "engine_exit"}, {"engineId", engine_id}, {"code", 0}}));
  remove_engine_session(engine_id, process.get());
}

void pump_errors(util::UniqueFd errors) {
  LineReader reader(errors.get());
  while (auto line = reader.next()) {
    if (!util::is_valid_utf8(*line)) break;
    // Blank and whitespace-only lines are dropped.
    if (util::trim(*line).empty()) continue;
    // One write per line, so lines of other threads never cut into it.
    const std::string text = "pelmor engineer: " + *line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

// Steps up to the registration; the failure is the sentence of the `result`.
std::expected<void, std::string> start_session(const HubLink& hub, const EngineStart& start) {
  // The agent is installed or located before the folder is checked, so a bad folder is only
  // reported after that step.
  const auto version_folder = ensure_engine(hub, start.engine_id);
  if (!version_folder) return std::unexpected(version_folder.error());

  const auto home_path = home();
  if (!is_existing_folder(start.cwd)) return std::unexpected(std::string(folder_unavailable));
  const fs::path folder = canonical_or_as_is(start.cwd);
  // A root such as "/" has no relative path, so a whole drive is refused.
  if (!folder.has_relative_path()) return std::unexpected(std::string(whole_drive));
  // Both sides are canonical, so reaching the home folder through a symlink is still refused.
  if (home_path && folder == canonical_or_as_is(*home_path)) {
    return std::unexpected(std::string(home_folder));
  }
  // This is an early check only; register_session checks again under the lock, because another
  // start can register in between.
  switch (find_conflict(start.engine_id, folder)) {
    case Conflict::same_engine:
      return std::unexpected(std::string(already_running));
    case Conflict::same_folder:
      return std::unexpected(std::string(folder_busy));
    case Conflict::none:
      break;
  }

  // Only an id that is_plain_folder_name accepts becomes a path component under "sessions".
  if (!is_plain_folder_name(start.engine_id)) return std::unexpected(std::string(setup_failed));
  const fs::path session_folder =
      hub.data_folder / engine_folder_name / "sessions" / start.engine_id;
  std::error_code error;
  fs::create_directories(session_folder, error);
  if (error) return std::unexpected(std::string(setup_failed));

  // The agent runs in start.cwd as given, while the table is keyed by the canonical folder.
  auto child =
      spawn_group_leader({.program = (*version_folder / agent_program).string(),
                          .arguments = {},
                          .environment = agent_environment(*version_folder, session_folder, start),
                          .folder = start.cwd,
                          .with_input = true});
  if (!child) return std::unexpected(std::string(cannot_run));
  // Shared between the table and the output pump; the agent is reaped when the last holder lets
  // go.
  auto process = std::make_shared<AgentProcess>(child->pid);
  if (register_session(start.engine_id, folder, process, std::move(child->input)) !=
      Conflict::none) {
    // When registration loses, `process` is the only holder left, so returning drops it and reaps
    // the killed agent.
    kill_process_group(process->pid());
    return std::unexpected(std::string(folder_busy));
  }

  const bool errors_pumped = util::start_thread(
      [errors = std::move(child->errors)]() mutable { pump_errors(std::move(errors)); });
  const bool output_pumped =
      util::start_thread([output = std::move(child->output), process, engine_id = start.engine_id,
                          send = hub.send]() mutable {
        pump_output(std::move(output), std::move(process), std::move(engine_id), std::move(send));
      });
  // Without its pumps nobody would ever end the session or drain the agent's pipes.
  if (!errors_pumped || !output_pumped) {
    kill_process_group(process->pid());
    // Removal closes the input and lets the agent be reaped once this function's `process` is
    // released.
    remove_engine_session(start.engine_id, process.get());
    return std::unexpected(std::string(cannot_run));
  }
  return {};
}

}  // namespace

// "started" is reported only after registration and both pumps have succeeded; every failure sends
// its sentence instead.
void start_engine_session(const HubLink& hub, const EngineStart& start) {
  const auto started = start_session(hub, start);
  hub.send(started ? result_ok(start.request_id, {{"started", true}})
                   : result_failed(start.request_id, started.error()));
}

}  // namespace pelmor::engine
