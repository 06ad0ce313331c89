#include "shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/data_folder.h"
#include "service/identity.h"

namespace pelmor::shell::gtk {
namespace {

// The folder of the views' own storage: private to the user, since the cookies in it are the
// user's sign-in. Nothing when there is no application data folder or it cannot be made.
std::optional<std::string> private_webview_folder() {
  const auto data = service::app_data_folder();
  if (!data) return std::nullopt;
  const std::string folder = (*data / "webview").string();
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::nullopt;
  // A folder made by an earlier version, or by WebKit itself, may be open to others.
  if (chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

// The cookie database is created before WebKit opens it, so it is never readable by others,
// not even for a moment; SQLite gives its journal files the same mode.
bool create_private_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = fchmod(fd, 0600) == 0;
  close(fd);
  return ok;
}

}  // namespace

GtkShell::GtkShell(GtkApplication* application, std::string invoke_key)
    : application_(application), invoke_key_(std::move(invoke_key)) {}

GtkShell::~GtkShell() {
  cancel_folder_picks();
  // The window may outlive the shell by a moment; its late signals must not reach it.
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  for (auto& [label, entry] : views_) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(entry->view),
                                         entry.get());
    g_signal_handlers_disconnect_by_data(entry->view, entry.get());
  }
  if (context_) g_object_unref(context_);
}

WebKitWebContext* GtkShell::web_context() {
  if (context_) return context_;
  // The views keep their storage (the splash page's line pool, the remote application's
  // cookies) in the program's own folders rather than in a shared WebKit default.
  const auto data_dir = private_webview_folder();
  const std::string id(service::app_identifier);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* manager =
      data_dir ? webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                                 "base-cache-directory", cache_dir, nullptr)
               : webkit_website_data_manager_new_ephemeral();
  g_free(cache_dir);
  // Without this the cookies live in memory only and a remote sign-in ends with the program.
  if (data_dir) {
    const std::string cookies = *data_dir + "/cookies.sqlite";
    if (create_private_file(cookies)) {
      webkit_cookie_manager_set_persistent_storage(
          webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
          WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
  }
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  register_packaged_scheme(context_);
  return context_;
}

}  // namespace pelmor::shell::gtk
