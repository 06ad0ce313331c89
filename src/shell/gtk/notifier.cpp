// Notifications over the freedesktop notification service, called on D-Bus directly: the
// libraries that wrap it wait for the service's answer, and a service that hangs would then
// hold up the main thread. A notification with a click action carries the service's "default"
// action, which the service invokes when the user clicks the notification itself.
#include "service/identity.h"
#include "shell/gtk/desktop_roles.h"

namespace pelmor::shell::gtk {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";

// A service that never reports closing its notifications must not grow the table for ever;
// beyond this many the oldest click actions are forgotten.
constexpr std::size_t max_remembered_clicks = 64;

// The service takes UTF-8 only; GLib refuses to build a message with anything else.
std::string valid_text(std::string_view text) {
  char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

struct PendingNotify {
  std::weak_ptr<GtkNotifier::Clicks> clicks;
  std::function<void()> on_click;
};

void on_notify_answer(GObject* bus, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<PendingNotify> pending(static_cast<PendingNotify*>(data));
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!answer) return;
  guint32 id = 0;
  g_variant_get(answer, "(u)", &id);
  g_variant_unref(answer);
  const auto clicks = pending->clicks.lock();
  if (!clicks) return;
  auto& actions = clicks->actions;
  // Ids only grow, so the smallest is the oldest.
  while (actions.size() >= max_remembered_clicks) actions.erase(actions.begin());
  actions[id] = std::move(pending->on_click);
}

void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) noexcept {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* key = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &key);
  if (g_strcmp0(key, "default") != 0) return;
  auto& actions = static_cast<GtkNotifier::Clicks*>(data)->actions;
  const auto it = actions.find(id);
  if (it == actions.end()) return;
  // Taken out first: the action may show another notification.
  const auto action = std::move(it->second);
  actions.erase(it);
  action();
}

void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) noexcept {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
  guint32 id = 0, reason = 0;
  g_variant_get(parameters, "(uu)", &id, &reason);
  static_cast<GtkNotifier::Clicks*>(data)->actions.erase(id);
}

// A service that went away took its notifications with it, often without closing them; the
// next one numbers its own afresh, and its ids would name ours.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, gpointer data) noexcept {
  static_cast<GtkNotifier::Clicks*>(data)->actions.clear();
}

}  // namespace

GtkNotifier::~GtkNotifier() {
  if (!subscribed_bus_) return;
  g_dbus_connection_signal_unsubscribe(subscribed_bus_, invoked_subscription_);
  g_dbus_connection_signal_unsubscribe(subscribed_bus_, closed_subscription_);
  g_dbus_connection_signal_unsubscribe(subscribed_bus_, owner_subscription_);
  g_object_unref(subscribed_bus_);
}

void GtkNotifier::subscribe(GDBusConnection* bus) {
  if (subscribed_bus_) return;
  subscribed_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // Only the service's own signals count: the bus checks the sender against the name's owner,
  // so another program on the bus cannot click for the user.
  invoked_subscription_ = g_dbus_connection_signal_subscribe(
      bus, service_name, service_interface, "ActionInvoked", service_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked, clicks_.get(), nullptr);
  closed_subscription_ = g_dbus_connection_signal_subscribe(
      bus, service_name, service_interface, "NotificationClosed", service_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_closed, clicks_.get(), nullptr);
  owner_subscription_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", service_name, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed,
      clicks_.get(), nullptr);
}

void GtkNotifier::notify(std::string_view title, std::string_view body,
                         std::function<void()> on_click) {
  // The application's own bus connection is already open (it keeps the program single); a
  // program without a session bus shows no notifications.
  GDBusConnection* bus = g_application_get_dbus_connection(application_);
  if (!bus) return;
  const std::string app_name(service::product_name);
  const std::string desktop_entry(service::app_identifier);
  const char* const no_actions[] = {nullptr};
  const char* const open_action[] = {"default", "Open", nullptr};
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(desktop_entry.c_str()));
  GVariant* parameters = g_variant_new(
      "(susss^asa{sv}i)", app_name.c_str(), 0u, "", valid_text(title).c_str(),
      valid_text(body).c_str(), on_click ? open_action : no_actions, &hints, -1);
  if (!on_click) {
    // Nothing to learn from the answer: the call returns at once, whatever the service does.
    g_dbus_connection_call(bus, service_name, service_path, service_interface, "Notify",
                           parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    return;
  }
  subscribe(bus);
  // The answer carries the id that a later click names; it arrives through the main loop.
  g_dbus_connection_call(bus, service_name, service_path, service_interface, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_notify_answer, new PendingNotify{clicks_, std::move(on_click)});
}

void GtkBadge::set_badge_count(std::optional<int> count) {
  GDBusConnection* bus = g_application_get_dbus_connection(application_);
  if (!bus) return;
  // The launcher-entry convention that docks and task bars read: a signal naming the program's
  // desktop file, with the count and whether to show it.
  const std::string app_uri = "application://" + std::string(service::app_identifier) + ".desktop";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  g_dbus_connection_emit_signal(bus, nullptr, "/com/pelmor/app/launcher",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
}

}  // namespace pelmor::shell::gtk
