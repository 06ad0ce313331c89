// Window `main`, what the door into the main thread delivers to, and quitting.
#include <charconv>

#include "shell/gtk/gtk_shell.h"

namespace pelmor::shell::gtk {
namespace {

// Each callback below gets the GtkShell that create_window passed as user data and forwards the
// event to it, so the shell must outlive the window's signal connections.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  static_cast<GtkShell*>(data)->emit_window_event(WindowEvent::close_requested);
  return TRUE;  // the window stays; the program decides what a close means
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  static_cast<GtkShell*>(data)->emit_window_event(WindowEvent::focused);
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  static_cast<GtkShell*>(data)->emit_window_event(WindowEvent::unfocused);
  return FALSE;
}

// Configure events also arrive for moves and for sizes already seen; note_configure filters those
// out.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) noexcept {
  static_cast<GtkShell*>(data)->note_configure(event->width, event->height);
  return FALSE;
}

// Only the maximized bit of the new state is passed on; every other state change reads as not
// maximized.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
  static_cast<GtkShell*>(data)->note_window_state(
      (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  return FALSE;
}

// A property notification, not an event, so its signature differs and it returns nothing.
void on_scale_changed(GObject*, GParamSpec*, gpointer data) noexcept {
  static_cast<GtkShell*>(data)->emit_window_event(WindowEvent::scale_factor_changed);
}

// The task runs once: G_SOURCE_REMOVE removes the idle source, and GLib then calls delete_posted
// to free the heap copy.
gboolean run_posted(gpointer data) noexcept {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// The destroy notify of the idle source, which frees the task whenever the source goes away.
void delete_posted(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

// The shortest text that reads back as the same number, with a decimal point whatever the
// locale says.
std::string css_number(double value) {
  // Shortest round-trip text for any double fits well within 32 chars; to_chars ignores the
  // locale, unlike printf-style formatting.
  char text[32];
  // The output is not NUL-terminated, so the string is built from the range up to ptr.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The package's icons, the same the tray shows; the desktop picks the size it needs.
void set_packaged_icons(GtkWindow* window) {
  // A resource that fails to load is skipped, so the list holds only the icons that loaded.
  GList* icons = nullptr;
  for (const char* name : {"/icons/32x32.png", "/icons/128x128.png"}) {
    const std::string path = std::string(packaged_resource_root) + name;
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) {
      icons = g_list_append(icons, icon);
    }
  }
  gtk_window_set_icon_list(window, icons);
  // Frees the list and drops the references that gdk_pixbuf_new_from_resource returned.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

// The colour channels stay integers 0–255, but CSS wants alpha from 0 to 1: {10,20,30,255} gives
// "rgba(10,20,30,1)", and alpha 0 gives "0".
std::string window_background_css(Rgba background) {
  return "window#main { background-color: rgba(" +
         std::to_string(background.r) + "," + std::to_string(background.g) + "," +
         std::to_string(background.b) + "," + css_number(background.a / 255.0) + "); }";
}

// g_idle_add carries only a raw pointer, so the task is moved onto the heap and ownership passes
// to the idle source until run_posted runs it.
void deliver_to_main_loop(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                  delete_posted);
}

std::expected<void, std::string> GtkShell::create_window(const WindowSpec& options) {
  // A second call fails before touching anything, so the first window keeps its setup.
  if (window_) return std::unexpected("window main exists already");
  window_ = GTK_WINDOW(gtk_application_window_new(application_));
  gtk_window_set_title(window_, options.title.c_str());
  set_packaged_icons(window_);
  gtk_window_set_default_size(window_, options.width, options.height);
  // Value-initialised so only the two minimum fields are set; GDK_HINT_MIN_SIZE makes GTK read
  // only those.
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window_, options.decorated);
  gtk_window_set_resizable(window_, options.resizable);

  // The window's own colour shows before the first page paints, so it must match the pages.
  gtk_widget_set_name(GTK_WIDGET(window_), "main");
  // The provider is added for the whole screen, and the "window#main" selector limits it to the
  // widget named "main" above.
  const std::string css = window_background_css(options.background);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window_)),
                                            GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen's style context keeps the provider registered after this reference is dropped.
  g_object_unref(provider);
  background_ = options.background;

  // A layout does not ask for its children's size, so the views never stop the window from
  // shrinking; layout_views sizes them to the window instead.
  layout_ = gtk_layout_new(nullptr, nullptr);
  // The overlay wraps the layout so other widgets can be stacked above the views.
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), layout_);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  // Only the children are shown here; the window itself stays hidden until show_window.
  gtk_widget_show(layout_);
  gtk_widget_show(overlay_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  return {};
}

std::expected<void, std::string> GtkShell::show_window() {
  if (!window_) return std::unexpected("window main does not exist");
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

void GtkShell::hide_window() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void GtkShell::focus_window() {
  if (window_) gtk_window_present(window_);
}

void GtkShell::unminimize_window() {
  if (window_) gtk_window_deiconify(window_);
}

void GtkShell::minimize_window() {
  if (window_) gtk_window_iconify(window_);
}

void GtkShell::toggle_maximize_window() {
  if (!window_) return;
  // The toggle goes by the cached flag rather than asking the window, which on_window_state also
  // updates.
  maximized_ = !maximized_;
  if (maximized_) {
    gtk_window_maximize(window_);
  } else {
    gtk_window_unmaximize(window_);
  }
}

// False when there is no window, whatever the cached flag says.
bool GtkShell::is_window_maximized() { return window_ && maximized_; }

void GtkShell::start_window_drag() {
  if (!window_) return;
  // The recorded press gives the button, root position and timestamp that tie the drag to that
  // click.
  if (last_press_) {
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button),
                               static_cast<gint>(last_press_->x_root),
                               static_cast<gint>(last_press_->y_root), last_press_->time);
    return;
  }
  // No press seen yet: start where the pointer is now.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Without a recorded press the primary button and the current time stand in.
  gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

std::optional<PhysicalSize> GtkShell::window_inner_size() {
  if (!window_) return std::nullopt;
  int width = 0, height = 0;
  // gtk_window_get_size reports logical pixels, so scaling turns 800x600 at scale 2 into
  // 1600x1200.
  gtk_window_get_size(window_, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalSize{width * scale, height * scale};
}

std::optional<double> GtkShell::window_scale_factor() {
  if (!window_) return std::nullopt;
  // GTK's scale factor is an integer, widened to double here.
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

std::optional<bool> GtkShell::is_window_visible() {
  if (!window_) return std::nullopt;
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return false;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window not yet realised has no GdkWindow and counts as visible; a minimized one counts as
  // hidden.
  return !(gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED));
}

void GtkShell::on_window_event(std::function<void(WindowEvent)> handler) {
  // Replaces any earlier handler; only one is ever held.
  window_handler_ = std::move(handler);
}

void GtkShell::emit_window_event(WindowEvent event) {
  if (window_handler_) window_handler_(event);
}

void GtkShell::note_configure(int width, int height) {
  // Repeated sizes are dropped: 800x600 twice gives one resized event.
  if (width == last_width_ && height == last_height_) return;
  last_width_ = width;
  last_height_ = height;
  emit_window_event(WindowEvent::resized);
}

void GtkShell::quit() {
  // Releases one hold on the application before asking it to quit.
  g_application_release(G_APPLICATION(application_));
  g_application_quit(G_APPLICATION(application_));
}

}  // namespace pelmor::shell::gtk
