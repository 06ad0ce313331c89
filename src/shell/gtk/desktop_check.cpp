#include "shell/gtk/desktop_check.h"

#include <gio/gio.h>

#include <string>
#include <string_view>

#include "shell/desktop_entry.h"
#include "shell/gtk/desktop_roles.h"

namespace pelmor::shell::gtk {
namespace {

constexpr const char* bus_name = "org.freedesktop.DBus";
constexpr const char* bus_path = "/org/freedesktop/DBus";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* file_chooser_interface = "org.freedesktop.portal.FileChooser";

// A running service answers at once; the portal may first have to be started, with its backends.
constexpr int answer_timeout_ms = 5000;
constexpr int start_timeout_ms = 20000;
// A bus that takes the connection and then says nothing (a stopped daemon) would hold the check
// for ever; past this it counts as one that cannot be reached.
constexpr int connect_timeout_ms = 10000;

struct Connecting {
  GDBusConnection* bus = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) noexcept {
  auto* connecting = static_cast<Connecting*>(data);
  connecting->bus = g_bus_get_finish(result, &connecting->error);
  connecting->done = true;
}

gboolean on_connect_timeout(gpointer cancellable) noexcept {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

// The session bus, or why there is none.
GDBusConnection* connect_session_bus(std::string& why) {
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  Connecting connecting;
  g_bus_get(G_BUS_TYPE_SESSION, cancellable, on_connected, &connecting);
  g_autoptr(GSource) timeout = g_timeout_source_new(connect_timeout_ms);
  g_source_set_callback(timeout, on_connect_timeout, cancellable, nullptr);
  g_source_attach(timeout, context);
  while (!connecting.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timeout);
  g_main_context_pop_thread_default(context);
  if (connecting.bus) return connecting.bus;
  if (g_error_matches(connecting.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    why = "it did not answer within " + std::to_string(connect_timeout_ms / 1000) + " s";
  } else {
    why = connecting.error ? connecting.error->message : "no session bus";
  }
  g_clear_error(&connecting.error);
  return nullptr;
}

GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
               const char* method, GVariant* arguments, const GVariantType* reply,
               GDBusCallFlags flags, int timeout_ms) {
  return g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, reply, flags,
                                     timeout_ms, nullptr, nullptr);
}

bool has_owner(GDBusConnection* bus, const char* name) {
  g_autoptr(GVariant) answer =
      call(bus, bus_name, bus_path, bus_name, "NameHasOwner", g_variant_new("(s)", name),
           G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, answer_timeout_ms);
  gboolean owned = FALSE;
  if (answer) g_variant_get(answer, "(b)", &owned);
  return owned;
}

// The bus can start the service when it is first called.
bool activatable(GDBusConnection* bus, const char* name) {
  g_autoptr(GVariant) answer =
      call(bus, bus_name, bus_path, bus_name, "ListActivatableNames", nullptr,
           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, answer_timeout_ms);
  if (!answer) return false;
  g_autofree const gchar** names = nullptr;
  g_variant_get(answer, "(^a&s)", &names);
  for (const gchar** each = names; each && *each; ++each) {
    if (std::string_view(*each) == name) return true;
  }
  return false;
}

// The value of a property, or nothing when the service, the interface or the property is not
// there.
GVariant* property(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                   const char* property_name, GDBusCallFlags flags, int timeout_ms) {
  GVariant* answer = call(bus, name, path, properties_interface, "Get",
                          g_variant_new("(ss)", interface, property_name), G_VARIANT_TYPE("(v)"),
                          flags, timeout_ms);
  if (!answer) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  g_variant_unref(answer);
  return value;
}

// A watcher alone shows no icon; it needs a panel registered with it as a host. The watcher is
// not started for the question: a tray that is not running now shows nothing now.
bool tray_host(GDBusConnection* bus) {
  if (!has_owner(bus, watcher_name)) return false;
  g_autoptr(GVariant) registered =
      property(bus, watcher_name, watcher_path, watcher_name, "IsStatusNotifierHostRegistered",
               G_DBUS_CALL_FLAGS_NO_AUTO_START, answer_timeout_ms);
  return registered && g_variant_is_of_type(registered, G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(registered);
}

bool notification_server(GDBusConnection* bus) {
  return has_owner(bus, notifications_name) || activatable(bus, notifications_name);
}

// The portal answers for the file chooser only when one of its backends implements it; asking
// for the interface's version starts the portal when it is not running yet.
bool file_chooser_portal(GDBusConnection* bus) {
  if (!has_owner(bus, portal_name) && !activatable(bus, portal_name)) return false;
  g_autoptr(GVariant) version = property(bus, portal_name, portal_path, file_chooser_interface,
                                         "version", G_DBUS_CALL_FLAGS_NONE, start_timeout_ms);
  return version != nullptr;
}

std::filesystem::path resolved_program(const char* executable) {
  if (!executable) return {};
  if (g_path_is_absolute(executable)) return executable;
  g_autofree gchar* found = g_find_program_in_path(executable);
  return found ? std::filesystem::path(found) : std::filesystem::path();
}

void find_scheme_handler(const std::filesystem::path& executable, DesktopFindings& findings) {
  g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme("pelmor");
  if (!handler || std::string_view(g_app_info_get_id(handler) ? g_app_info_get_id(handler) : "") !=
                      desktop_file_name) {
    return;
  }
  const auto program = resolved_program(g_app_info_get_executable(handler));
  findings.scheme_program =
      program.empty() ? std::string(g_app_info_get_executable(handler)) : program.string();
  std::error_code ec;
  const bool same = !program.empty() && !executable.empty() &&
                    std::filesystem::equivalent(program, executable, ec);
  findings.scheme = same ? SchemeHandler::this_program : SchemeHandler::other_program;
}

}  // namespace

DesktopFindings probe_desktop(const std::filesystem::path& executable) {
  DesktopFindings findings;
  findings.tray_library = tray_library_available();
  find_scheme_handler(executable, findings);
  std::string why;
  g_autoptr(GDBusConnection) bus = connect_session_bus(why);
  if (!bus) {
    findings.bus_error = why;
    return findings;
  }
  findings.tray_host = tray_host(bus);
  findings.notification_server = notification_server(bus);
  findings.file_chooser_portal = file_chooser_portal(bus);
  return findings;
}

}  // namespace pelmor::shell::gtk
