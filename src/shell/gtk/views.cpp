// The web views of window `main`, stacked in the order they were added.
#include <glib/gstdio.h>

#include <cstdio>

#include "shell/gtk/gtk_shell.h"

namespace pelmor::shell::gtk {
namespace {

// These must match the "::pelmor" and "::pelmorPainted" signal details below and the handler name
// in paint_report_script.
constexpr const char* invoke_handler_name = "pelmor";
constexpr const char* paint_handler_name = "pelmorPainted";

// The first animation frame comes before the first paint, the second after it: by then the
// frame is on its way to the screen.
constexpr const char* paint_report_script =
    "requestAnimationFrame(function () { requestAnimationFrame(function () {"
    " window.webkit.messageHandlers.pelmorPainted.postMessage(0); }); });";

// Gives "" instead of null when there is no request or URI, so the callbacks always get a string.
const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept {
  auto* entry = static_cast<ViewEntry*>(data);
  // Every new-window request is refused after it is reported, whether or not anyone listens.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No window is ever created; the program only learns which address was asked for.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (entry->options.on_new_window) entry->options.on_new_window(request_uri(action));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision types, and navigation when no handler is set, are left to WebKit's default by
  // returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !entry->options.on_navigation) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // The handler may close views or run other shell requests; keep what it needs alive.
  const std::string uri = request_uri(action);
  // A copy, because closing this view frees `entry` and the options it holds.
  auto handler = entry->options.on_navigation;
  if (handler(uri) == Navigation::allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Returning nullptr tells WebKit that no view was made for the request; only the address is
// reported.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
  auto* entry = static_cast<ViewEntry*>(data);
  if (entry->options.on_new_window) entry->options.on_new_window(request_uri(action));
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  auto* entry = static_cast<ViewEntry*>(data);
  if (event == WEBKIT_LOAD_FINISHED && entry->options.on_load_finished) {
    // A copy for the same reason as in on_decide_policy: the handler may close this view.
    auto handler = entry->options.on_load_finished;
    handler();
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) noexcept {
  auto* entry = static_cast<ViewEntry*>(data);
  // Every "pelmor" message, together with its reply, goes to handle_invoke. Returning TRUE tells
  // WebKit that the reply is taken care of there.
  entry->shell->handle_invoke(*entry, message, reply);
  return TRUE;
}

void on_painted(WebKitUserContentManager*, JSCValue*, gpointer data) noexcept {
  auto* entry = static_cast<ViewEntry*>(data);
  // The script runs again on every document load, but the first paint is reported only once per
  // view. This handler is connected only when on_first_paint is set, so `handler` is never empty.
  if (entry->painted) return;
  entry->painted = true;
  auto handler = entry->options.on_first_paint;
  handler();
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) noexcept {
  // Only single presses are noted, not the extra double- and triple-click events. Returning FALSE
  // lets the view still handle the press.
  if (event->type == GDK_BUTTON_PRESS)
    static_cast<ViewEntry*>(data)->shell->note_button_press(*event);
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) noexcept {
  auto* entry = static_cast<ViewEntry*>(data);
  entry->shell->handle_web_process_ended(*entry, reason);
}

void add_script(WebKitUserContentManager* manager, const std::string& source,
                WebKitUserScriptInjectionTime when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START) {
  // Injected into the top frame only, never into subframes. The manager keeps its own reference,
  // so this one is dropped.
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

// The entry is owned by views_ under its label. Every signal below holds its raw address until
// close_view disconnects them.
std::expected<void, std::string> GtkShell::add_view(const ViewSpec& options) {
  if (!window_) return std::unexpected("window main does not exist");
  if (views_.contains(options.label))
    return std::unexpected("view " + options.label + " exists already");

  auto entry = std::make_unique<ViewEntry>();
  entry->shell = this;
  entry->label = options.label;
  entry->options = options;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The shell script, which carries the invoke key, is added before the view's own init_script.
  add_script(manager, shell_page_script(invoke_key_));
  if (!options.init_script.empty()) add_script(manager, options.init_script);
  g_signal_connect(manager, "script-message-with-reply-received::pelmor",
                   G_CALLBACK(on_script_message), entry.get());
  // The null world name registers the handler in the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, invoke_handler_name, nullptr);
  if (options.on_first_paint) {
    add_script(manager, paint_report_script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
    g_signal_connect(manager, "script-message-received::pelmorPainted", G_CALLBACK(on_painted),
                     entry.get());
    webkit_user_content_manager_register_script_message_handler(manager, paint_handler_name);
  }

  WebKitSettings* settings = webkit_settings_new();
  if (!options.user_agent.empty())
    webkit_settings_set_user_agent(settings, options.user_agent.c_str());
  webkit_settings_set_enable_webgl(settings, TRUE);
  // With compositing turned off for the process (the safe rendering settings, or the user's own
  // choice), no page asks for hardware acceleration either.
  const char* compositing_off = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  // The variable counts as set when it is non-empty and not "0". For example, "1" turns
  // acceleration off, while "0" or "" keeps the default.
  if (compositing_off && *compositing_off && g_strcmp0(compositing_off, "0") != 0) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Pop-up blocking would drop a window.open outside a click before the new-window policy sees
  // it; the policy decides every one, and no window is ever created.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                   "user-content-manager", manager, "settings", settings, nullptr));
  // The view keeps its own references to the settings and the manager.
  g_object_unref(settings);
  g_object_unref(manager);
  entry->view = view;

  // Channels stored as 0–255 are scaled to 0–1; 255 gives 1.0 and 128 gives about 0.5.
  const GdkRGBA background{background_.r / 255.0, background_.g / 255.0, background_.b / 255.0,
                           background_.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), entry.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), entry.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   entry.get());

  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(options.width),
                              static_cast<int>(options.height));
  // Views are placed in the layout at whole-pixel x and y; a later view is drawn above earlier
  // ones where they overlap.
  gtk_layout_put(GTK_LAYOUT(layout_), GTK_WIDGET(view), static_cast<int>(options.x),
                 static_cast<int>(options.y));
  gtk_widget_show(GTK_WIDGET(view));
  // An empty url leaves the view blank until navigate_view is called.
  if (!options.url.empty()) webkit_web_view_load_uri(view, options.url.c_str());
  // The view is stored only once it is fully set up, so an earlier error return leaves no entry
  // behind.
  views_.emplace(options.label, std::move(entry));
  return {};
}

void GtkShell::handle_web_process_ended(ViewEntry& entry,
                                        WebKitWebProcessTerminationReason reason) {
  // The program never ends a web process itself; should it one day, it reloads on its own.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  // take records this reload and returns false once the budget for the period is spent.
  if (!entry.reloads.take(ReloadBudget::Clock::now())) {
    // Past the budget the view stays as it is rather than crash and reload in a loop.
    std::fprintf(stderr,
                 "pelmor ui: the web process of view %s %s again; not reloading it (%d reloads "
                 "within %lld seconds)\n",
                 entry.label.c_str(), why, ReloadBudget::max_reloads,
                 static_cast<long long>(ReloadBudget::period.count()));
    return;
  }
  std::fprintf(stderr, "pelmor ui: the web process of view %s %s; reloading it\n",
               entry.label.c_str(), why);
  const char* uri = webkit_web_view_get_uri(entry.view);
  // The current address is preferred. A process that ended before its first load falls back to the
  // configured url.
  const std::string target = uri && *uri ? uri : entry.options.url;
  // With no address at all there is nothing to reload.
  if (target.empty()) return;
  // Reloaded from the main loop, outside WebKit's own signal, and by label, so a view closed
  // meanwhile stays closed.
  door_->post([this, label = entry.label, target] { navigate_view(label, target); });
}

WebKitWebView* GtkShell::find(std::string_view label) {
  const auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second->view;
}

bool GtkShell::has_view(std::string_view label) { return find(label) != nullptr; }

void GtkShell::eval_script(std::string_view label, std::string_view script) {
  if (auto* view = find(label)) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkShell::navigate_view(std::string_view label, std::string_view url) {
  if (auto* view = find(label)) webkit_web_view_load_uri(view, std::string(url).c_str());
}

// nullopt both for an unknown label and for a view that has no address yet.
std::optional<std::string> GtkShell::view_url(std::string_view label) {
  auto* view = find(label);
  if (!view) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return std::nullopt;
  return std::string(uri);
}

void GtkShell::show_view(std::string_view label) {
  if (auto* view = find(label)) gtk_widget_show(GTK_WIDGET(view));
}

void GtkShell::hide_view(std::string_view label) {
  if (auto* view = find(label)) gtk_widget_hide(GTK_WIDGET(view));
}

void GtkShell::focus_view(std::string_view label) {
  if (auto* view = find(label)) gtk_widget_grab_focus(GTK_WIDGET(view));
}

void GtkShell::close_view(std::string_view label) {
  const auto it = views_.find(label);
  if (it == views_.end()) return;
  // The entry is moved out so it outlives the erase. Its handlers are disconnected from the
  // manager and the view before the widget is destroyed, so no late signal gets the freed entry.
  auto entry = std::move(it->second);
  views_.erase(it);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(entry->view);
  g_signal_handlers_disconnect_by_data(manager, entry.get());
  g_signal_handlers_disconnect_by_data(entry->view, entry.get());
  gtk_widget_destroy(GTK_WIDGET(entry->view));
}

// Sizes are truncated to whole pixels; an unknown label is ignored.
void GtkShell::set_view_size(std::string_view label, double width, double height) {
  if (auto* view = find(label)) {
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(width),
                                static_cast<int>(height));
  }
}

}  // namespace pelmor::shell::gtk
