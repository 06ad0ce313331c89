#include "shell/gtk/gtk_shell.h"

#include <cstdlib>

#include "service/identity.h"
#include "util/random.h"

namespace pelmor::shell::gtk {

GtkShell::GtkShell(GtkApplication* application)
    : application_(application),
      door_(std::make_shared<MainThreadDoor>(deliver_to_main_loop)) {
  // Without randomness the key stays empty and no page can reach a command: the invoke
  // channel fails closed.
  if (auto key = util::random_hex(32)) invoke_key_ = std::move(*key);
}

GtkShell::~GtkShell() {
  // Threads that still post find the door closed; tasks already queued never run.
  door_->close();
  for (auto& [label, entry] : views_) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(entry->view),
                                         entry.get());
    g_signal_handlers_disconnect_by_data(entry->view, entry.get());
  }
  if (context_) g_object_unref(context_);
}

WebKitWebContext* GtkShell::web_context() {
  if (context_) return context_;
  // The views keep their storage (the splash page's line pool among it) in the program's own
  // folders rather than in a shared WebKit default.
  const std::string id(service::app_identifier);
  char* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  register_packaged_scheme(context_);
  return context_;
}

}  // namespace pelmor::shell::gtk
