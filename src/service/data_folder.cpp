#include "service/data_folder.h"

#include <cstdlib>

#include "service/identity.h"

namespace pelmor::service {

std::optional<std::filesystem::path> app_data_folder() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / app_identifier;
}

}  // namespace pelmor::service
