#include "runner/snapshot.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "engine/command.h"
#include "util/text.h"

namespace pelmor::runner {
namespace {

using nlohmann::json;
using Outcome = std::expected<engine::CommandOutput, std::string>;

const std::string commit_id_command = "git rev-parse HEAD";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The commit id printed by a successful `git rev-parse HEAD`; nothing for anything else, such
// as the bare word HEAD that a repository without commits prints.
std::optional<std::string> commit_id(const engine::CommandOutput& output) {
  if (output.exit_code != 0) return std::nullopt;
  const std::string_view id = util::trim(output.stdout_text);
  if (id.size() < 7 || !std::ranges::all_of(id, is_hex_digit)) return std::nullopt;
  return std::string(id);
}

json not_saved() { return {{"saved", false}, {"sha", nullptr}}; }

// Runs one git step of a save. git keeps the index locked while it works on it, and a git
// ended by a stop or by the time limit (a `git add` hashing a huge project, say) cannot take
// its lock away; the lock would then refuse every later save and the user's own git as well.
// A lock that appeared while the stopped step ran is that git's; one that was there before
// belongs to someone else and stays.
Outcome run_git_step(const std::filesystem::path& folder, const std::string& command,
                     std::uint64_t limit) {
  const auto lock = folder / ".git" / "index.lock";
  std::error_code error;
  const bool locked_before = std::filesystem::exists(lock, error) || error;
  Outcome outcome = engine::run_command(folder, command, limit);
  if (!outcome && outcome.error() == engine::command_stopped && !locked_before) {
    std::filesystem::remove(lock, error);
  }
  return outcome;
}

}  // namespace

std::expected<json, std::string> git_save(const std::filesystem::path& folder) {
  const Outcome changes = run_git_step(folder, "git status --porcelain", 8);
  if (!changes) return std::unexpected(changes.error());
  if (changes->exit_code != 0 || util::trim(changes->stdout_text).empty()) return not_saved();

  const std::string commit = "git -c user.name=Pelmor -c user.email=" +
                             std::string(commit_email) + " commit -m Save-the-step";
  for (const auto& [command, limit] : {std::pair{std::string("git add -A"), 20}, {commit, 20}}) {
    const Outcome step = run_git_step(folder, command, limit);
    if (!step) return std::unexpected(step.error());
    if (step->exit_code != 0) return not_saved();
  }

  const Outcome head = engine::run_command(folder, commit_id_command, 8);
  if (!head) return std::unexpected(head.error());
  const auto id = commit_id(*head);
  if (!id) return not_saved();
  return json{{"saved", true}, {"sha", *id}};
}

json git_head(const std::filesystem::path& folder) {
  const Outcome head = engine::run_command(folder, commit_id_command, 8);
  const auto id = head ? commit_id(*head) : std::nullopt;
  return {{"sha", id ? json(*id) : json(nullptr)}};
}

}  // namespace pelmor::runner
