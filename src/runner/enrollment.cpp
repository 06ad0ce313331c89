#include "runner/enrollment.h"

#include <sys/stat.h>

#include "engine/build_state.h"
#include "engine/session.h"
#include "util/files.h"
#include "util/text.h"

namespace pelmor::runner {

RunnerFlags& runner_flags() {
  // Never destroyed: the detached runner thread reads it until the process ends.
  static RunnerFlags* const flags = new RunnerFlags;
  return *flags;
}

std::expected<void, std::string> save_runner_token(
    const std::optional<std::filesystem::path>& data_folder, std::string_view token) {
  if (!data_folder) return std::unexpected(std::string(save_failed));
  std::error_code error;
  std::filesystem::create_directories(*data_folder, error);
  if (error) return std::unexpected(std::string(save_failed));
  const auto written =
      util::write_file_whole(*data_folder / token_file_name, util::trim(token), 0600);
  if (!written) return std::unexpected(std::string(save_failed));
  return {};
}

std::optional<std::string> read_runner_token(const std::filesystem::path& data_folder) {
  const auto bytes = util::read_file(data_folder / token_file_name);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  const auto token = util::trim(*bytes);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool has_runner_token(const std::optional<std::filesystem::path>& data_folder) {
  if (!data_folder) return false;
  std::error_code error;
  return std::filesystem::is_regular_file(*data_folder / token_file_name, error);
}

void start_runner(RunnerFlags& flags, const std::function<void()>& launch) {
  // The bump comes first and on every call, so that a running session hears of every
  // enrollment, even one with the same token.
  flags.generation.fetch_add(1);
  if (flags.started.exchange(true)) return;
  launch();
}

void stop_all_builds() {
  engine::request_stop();
  engine::stop_engine_sessions("");
}

}  // namespace pelmor::runner
