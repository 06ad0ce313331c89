#include "shell/gtk/deep_links.h"

#include <glib.h>

#include "service/data_folder.h"
#include "shell/desktop_entry.h"
#include "util/files.h"

namespace pelmor::shell::gtk {
namespace {

constexpr const char* default_applications = "Default Applications";

// Writes `text` unless the file already holds exactly that.
std::expected<void, std::string> write_if_changed(const std::filesystem::path& path,
                                                  std::string_view text) {
  if (util::read_file(path) == text) return {};
  return util::write_file_whole(path, text);
}

// The user's mimeapps.list with the entry as the default for `pelmor` links. A file that is
// there but cannot be read as a key file is an error: rewriting it would lose the user's other
// choices.
std::expected<std::string, std::string> mimeapps_with_default(const std::filesystem::path& path) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (const auto existing = util::read_file(path)) {
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_data(file, existing->data(), existing->size(),
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS |
                                                              G_KEY_FILE_KEEP_TRANSLATIONS),
                                   &error)) {
      return std::unexpected(path.string() + " cannot be read: " + error->message);
    }
  } else if (std::error_code ec; std::filesystem::exists(path, ec) || ec) {
    // Not knowing whether the file is there (a link that loops, a folder that cannot be
    // searched) is as much a reason to leave it alone as not being able to read it.
    return std::unexpected(path.string() + " cannot be read");
  }
  g_key_file_set_string(file, default_applications, std::string(deep_link_mime_type).c_str(),
                        std::string(desktop_file_name).c_str());
  gsize length = 0;
  g_autofree char* data = g_key_file_to_data(file, &length, nullptr);
  return std::string(data, length);
}

}  // namespace

std::expected<void, std::string> register_scheme_handler(const std::filesystem::path& executable) {
  const auto entry = desktop_entry_text(executable.string());
  if (!entry) return std::unexpected("the program's path cannot be written in a desktop entry");
  const auto data_home = service::user_data_home();
  const auto config_home = service::user_config_home();
  if (!data_home || !config_home) return std::unexpected("no home folder to register pelmor in");
  const auto entry_file = *data_home / "applications" / desktop_file_name;
  if (auto written = write_if_changed(entry_file, *entry); !written) return written;
  const auto mimeapps = *config_home / "mimeapps.list";
  const auto updated = mimeapps_with_default(mimeapps);
  if (!updated) return std::unexpected(updated.error());
  return write_if_changed(mimeapps, *updated);
}

}  // namespace pelmor::shell::gtk
