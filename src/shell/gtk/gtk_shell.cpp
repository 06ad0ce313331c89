#include "shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/data_folder.h"
#include "service/identity.h"

namespace pelmor::shell::gtk {
namespace {

// A folder of the views' own storage, private to the user: the data folder holds the cookies
// that are the user's sign-in, the cache folder the pages and answers the signed-in application
// was sent (WebKit makes its folders there open to everyone to read). Nothing when it cannot be
// made or made private.
std::optional<std::string> private_folder(const std::string& folder) {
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
    : application_(application),
      door_(std::make_shared<MainThreadDoor>(deliver_to_main_loop)),
      invoke_key_(std::move(invoke_key)) {}

GtkShell::~GtkShell() {
  // Threads that still post find the door closed; tasks already queued never run.
  door_->close();
  cancel_folder_picks();
  // The window may outlive the shell by a moment; its late signals must not reach it.
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (cover_) g_signal_handlers_disconnect_by_data(cover_->area, cover_.get());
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
  // cookies and cache) in the program's own folders rather than in a shared WebKit default.
  const std::string id(service::app_identifier);
  const auto data = service::app_data_folder();
  const auto data_dir = data ? private_folder((*data / "webview").string()) : std::nullopt;
  const auto cache_dir =
      private_folder((std::filesystem::path(g_get_user_cache_dir()) / id / "webview").string());
  const bool persistent = data_dir && cache_dir;
  WebKitWebsiteDataManager* manager =
      persistent
          ? webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                            "base-cache-directory", cache_dir->c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral();
  // Without this the cookies live in memory only and a remote sign-in ends with the program.
  if (persistent) {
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
