#include "engine/place_programs.h"

#include <array>
#include <optional>

#include "engine/install.h"
#include "util/text.h"

namespace pelmor::engine {
namespace {

namespace fs = std::filesystem;

// Without following links to folders the walk cannot loop, whatever the folder holds.
std::optional<fs::path> last_match(const fs::path& folder, bool (*test)(std::string_view)) {
  std::optional<fs::path> match;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    std::error_code status_error;
    if (walk->is_directory(status_error) && !walk->is_symlink(status_error)) continue;
    const std::string name = walk->path().filename().string();
    if (util::is_valid_utf8(name) && test(name)) match = walk->path();
  }
  return match;
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Copied beside the target and renamed over it when whole and runnable, so the target is
// never seen half-copied or not yet executable. The copy's name passes neither name test, so
// one left by a crash is never taken for a program.
bool copy_runnable(const fs::path& from, const fs::path& to) {
  fs::path staging = to.parent_path() / ".";
  staging += to.filename();
  staging += ".copying";
  std::error_code error;
  fs::copy_file(from, staging, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(staging, fs::perms(0755), error);
  if (!error) fs::rename(staging, to, error);
  if (!error) return true;
  fs::remove(staging, error);
  return false;
}

}  // namespace

bool is_agent_program_name(std::string_view name) {
  return util::ascii_lower(name).starts_with("codex-acp");
}

bool is_main_program_name(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  static constexpr std::array<std::string_view, 6> other_programs = {
      "acp", "app-server", "sandbox", "command-runner", "responses", "code-mode"};
  for (const auto part : other_programs) {
    if (lower.find(part) != std::string::npos) return false;
  }
  return lower == "codex" || lower == "codex.exe" || lower.starts_with("codex-x86_64-") ||
         lower.starts_with("codex-aarch64-");
}

std::expected<void, std::string> place_programs(const fs::path& version_folder) {
  const std::array<std::pair<std::string_view, bool (*)(std::string_view)>, 2> programs = {
      std::pair{agent_program, &is_agent_program_name},
      std::pair{main_program, &is_main_program_name}};
  // Each program is made runnable before the next is looked for: once codex-acp is in place
  // its version counts as installed, even when placing codex then fails.
  for (const auto& [program, test] : programs) {
    const auto target = version_folder / program;
    if (!is_regular(target)) {
      const auto match = last_match(version_folder, test);
      if (match && *match != target && !copy_runnable(*match, target)) {
        return std::unexpected(std::string(setup_failed));
      }
    }
    std::error_code ignored;
    if (is_regular(target)) fs::permissions(target, fs::perms(0755), ignored);
  }
  return {};
}

}  // namespace pelmor::engine
