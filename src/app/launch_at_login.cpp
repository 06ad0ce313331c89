#include "app/launch_at_login.h"

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "service/identity.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// An Exec argument as desktop entries want it: in double quotes with ", `, $ and \ escaped, then
// every \ doubled again because the value itself is an escaped string, and % doubled because
// it introduces field codes.
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

// A line break cannot be written into a desktop entry's value.
bool writable_in_entry(const std::filesystem::path& program) {
  return program.native().find('\n') == std::string::npos;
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
  return util::write_file_whole(*path, autostart_entry(*program));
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
  if (!writable_in_entry(self)) return std::nullopt;
  return self;
}

std::string autostart_entry(const std::filesystem::path& program) {
  std::string entry = "[Desktop Entry]\nType=Application\nName=";
  entry.append(service::product_name);
  entry += "\nExec=" + exec_argument(program.native()) + "\n";
  entry.append("Icon=").append(service::app_identifier);
  entry += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

}  // namespace pelmor::app
