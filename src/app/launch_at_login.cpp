#include "app/launch_at_login.h"

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "service/identity.h"
#include "shell/desktop_entry.h"
#include "update/install_folder.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// A path the entry's Exec line cannot carry leaves nothing to start at login.
bool writable_in_entry(const std::filesystem::path& program) {
  return shell::exec_argument(program.native()).has_value();
}

bool hidden(const std::string& entry) {
  std::istringstream lines(entry);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path config;
  if (const auto xdg = absolute_env("XDG_CONFIG_HOME")) {
    config = *xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    config = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / "autostart" / (std::string(service::app_identifier) + ".desktop");
}

std::expected<bool, std::string> launch_at_login_enabled() {
  const auto path = autostart_entry_path();
  if (!path) return std::unexpected("no configuration folder");
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return std::unexpected(ec.message());
  if (status.type() != std::filesystem::file_type::regular) return false;
  const auto entry = util::read_file(*path);
  if (!entry) return std::unexpected("the autostart entry cannot be read");
  return !hidden(*entry);
}

std::expected<void, std::string> enable_launch_at_login() {
  const auto path = autostart_entry_path();
  if (!path) return std::unexpected("no configuration folder");
  const auto program = installed_program();
  if (!program) return std::unexpected("the program's own path is unknown");
  const auto entry = autostart_entry(*program);
  if (!entry) return std::unexpected("the program's path cannot be written into the entry");
  return util::write_file_whole(*path, *entry);
}

std::expected<void, std::string> disable_launch_at_login() {
  const auto path = autostart_entry_path();
  if (!path) return std::unexpected("no configuration folder");
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::optional<std::filesystem::path> installed_program() {
  // An AppImage runs from a mount under /tmp that exists only while it runs; the file that
  // starts it again is the one the runtime names.
  if (const auto image = absolute_env("APPIMAGE")) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*image, ec)) {
      return writable_in_entry(*image) ? image : std::nullopt;
    }
  }
  return program_file("/proc/self/exe");
}

std::optional<std::filesystem::path> program_file(const std::filesystem::path& exe_link) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink(exe_link, ec);
  if (ec || self.empty()) return std::nullopt;
  // A program whose file was replaced while it runs (a package upgrade) is linked as
  // "<path> (deleted)"; the new file at that path is the one to start at the next login.
  constexpr std::string_view deleted = " (deleted)";
  if (const std::string_view text = self.native();
      text.ends_with(deleted) && !std::filesystem::exists(self, ec)) {
    self = std::string(text.substr(0, text.size() - deleted.size()));
    if (!std::filesystem::is_regular_file(self, ec)) return std::nullopt;
  }
  // A copy that updates itself runs from its version's folder, which a later update removes.
  if (const auto folder = update::locate_install(self, service::version)) {
    self = update::launcher_path(*folder);
  }
  if (!writable_in_entry(self)) return std::nullopt;
  return self;
}

std::optional<std::string> autostart_entry(const std::filesystem::path& program) {
  const auto exec = shell::exec_argument(program.native());
  if (!exec) return std::nullopt;
  std::string entry = "[Desktop Entry]\nType=Application\nName=";
  entry.append(service::product_name);
  entry += "\nExec=" + *exec + "\n";
  entry.append("Icon=").append(service::app_identifier);
  entry += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

}  // namespace pelmor::app
