// What the desktop offers around the window: the default opener and the folder chooser. Each
// answers later through a callback: the desktop's services are D-Bus calls that may stall, and
// the main thread must keep serving the page meanwhile.
#include <algorithm>

#include "shell/gtk/gtk_shell.h"

namespace pelmor::shell::gtk {
namespace {

void on_launched(GObject*, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri_finish(result, &error);
  if (error) g_error_free(error);
  if (*done) (*done)(opened);
}

void on_folder_response(GtkNativeDialog*, gint response, gpointer data) noexcept {
  auto* pick = static_cast<FolderPick*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(pick->dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  pick->shell->finish_folder_pick(pick, std::move(chosen));
}

// Without a portal the chooser shows a GTK dialog of its own, which it creates with itself and
// does not expose: the one file chooser window that was not there before. Should something destroy
// that window, no answer would ever come, so its end settles the pick too.
GtkWidget* new_file_chooser_window(GList* before) {
  GList* now = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = now; item; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && !g_list_find(before, item->data)) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(now);
  return found;
}

void on_fallback_destroyed(GtkWidget*, gpointer data) noexcept {
  auto* pick = static_cast<FolderPick*>(data);
  pick->shell->finish_folder_pick(pick, std::nullopt);
}

}  // namespace

void GtkShell::open_external(std::string_view target, std::function<void(bool)> done) {
  std::string uri(target);
  // A plain folder or file path is handed over as a file URI.
  if (uri.starts_with("/")) {
    char* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
    if (!file_uri) {
      if (done) door_->post([done = std::move(done)] { done(false); });
      return;
    }
    uri = file_uri;
    g_free(file_uri);
  }
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                          new std::function<void(bool)>(std::move(done)));
}

void GtkShell::pick_folder(std::string_view title,
                           std::function<void(std::optional<std::string>)> done) {
  GList* before = gtk_window_list_toplevels();
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(std::string(title).c_str(), window_,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
  GtkWidget* fallback = new_file_chooser_window(before);
  g_list_free(before);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), window_ != nullptr);
  auto& pick = folder_picks_.emplace_back(
      std::make_unique<FolderPick>(FolderPick{this, dialog, fallback, std::move(done)}));
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), pick.get());
  if (fallback) {
    // Held, so that the chooser's own late use of it never meets freed memory.
    g_object_ref(fallback);
    g_signal_connect(fallback, "destroy", G_CALLBACK(on_fallback_destroyed), pick.get());
  }
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::finish_folder_pick(FolderPick* finished, std::optional<std::string> chosen) {
  const auto it = std::ranges::find_if(
      folder_picks_, [finished](const auto& pick) { return pick.get() == finished; });
  if (it == folder_picks_.end()) return;
  const std::unique_ptr<FolderPick> pick = std::move(*it);
  folder_picks_.erase(it);
  g_signal_handlers_disconnect_by_data(pick->dialog, pick.get());
  if (pick->fallback) g_signal_handlers_disconnect_by_data(pick->fallback, pick.get());
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pick->dialog));
  g_object_unref(pick->dialog);
  if (pick->fallback) g_object_unref(pick->fallback);
  pick->done(std::move(chosen));
}

void GtkShell::cancel_folder_picks() {
  // Each promise still waiting on a dialog settles with nothing chosen.
  while (!folder_picks_.empty()) finish_folder_pick(folder_picks_.back().get(), std::nullopt);
}

}  // namespace pelmor::shell::gtk
