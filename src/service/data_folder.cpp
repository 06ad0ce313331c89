#include "service/data_folder.h"

#include <cstdlib>

#include "service/identity.h"

namespace pelmor::service {

namespace {

// The folder an XDG variable names when it holds an absolute path, else `fallback` under the
// home folder.
std::optional<std::filesystem::path> xdg_folder(const char* variable,
                                                const std::filesystem::path& fallback) {
  if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return std::filesystem::path(home) / fallback;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_home() {
  return xdg_folder("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> user_config_home() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> app_data_folder() {
  const auto base = user_data_home();
  if (!base) return std::nullopt;
  return *base / app_identifier;
}

}  // namespace pelmor::service
