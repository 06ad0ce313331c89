// What the desktop offers around the window: the default opener, notifications and the
// folder chooser.
#include <libnotify/notify.h>

#include "service/identity.h"
#include "shell/gtk/gtk_shell.h"

namespace pelmor::shell::gtk {
namespace {

struct FolderPick {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::string>)> done;
};

void on_folder_response(GtkNativeDialog*, gint response, gpointer data) {
  std::unique_ptr<FolderPick> pick(static_cast<FolderPick*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(pick->dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(pick->dialog);
  pick->done(std::move(chosen));
}

}  // namespace

bool GtkShell::open_external(std::string_view target) {
  std::string uri(target);
  // A plain folder or file path is handed over as a file URI.
  if (uri.starts_with("/")) {
    char* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
    if (!file_uri) return false;
    uri = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

void GtkShell::show_notification(std::string_view title, std::string_view body) {
  if (!notify_is_initted() && !notify_init(std::string(service::product_name).c_str())) return;
  NotifyNotification* note =
      notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  GError* error = nullptr;
  notify_notification_show(note, &error);
  if (error) g_error_free(error);
  g_object_unref(note);
}

void GtkShell::pick_folder(std::string_view title,
                           std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(std::string(title).c_str(), window_,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), window_ != nullptr);
  auto* pick = new FolderPick{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), pick);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace pelmor::shell::gtk
