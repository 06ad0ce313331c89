// The tray icon through libayatana-appindicator3 (or the older libappindicator3), loaded at run
// time: a desktop without either still runs the program, without a tray. The library publishes
// the icon as a StatusNotifierItem with its menu over D-Bus, or as a legacy tray icon where no
// StatusNotifierItem host runs.
#include <dlfcn.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/identity.h"
#include "shell/gtk/desktop_roles.h"
#include "shell/gtk/gtk_shell.h"

namespace pelmor::shell::gtk {

// The library's own declarations, as far as this program uses them; its header is not needed
// to build, nor the library to run.
struct IndicatorLibrary {
  using New = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
  using SetStatus = void (*)(GObject*, int status);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetText = void (*)(GObject*, const gchar*);
  using SetIcon = void (*)(GObject*, const gchar* icon_name, const gchar* description);
  using SetTarget = void (*)(GObject*, GtkWidget*);

  static constexpr int category_application_status = 0;
  static constexpr int status_active = 1;

  New make;
  SetStatus set_status;
  SetMenu set_menu;
  SetText set_title;
  SetText set_icon_theme_path;
  SetIcon set_icon_full;
  SetTarget set_secondary_activate_target;
};

namespace {

template <typename F>
bool find_symbol(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  return function != nullptr;
}

const IndicatorLibrary* load_library() {
  static const std::optional<IndicatorLibrary> loaded = []() -> std::optional<IndicatorLibrary> {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      // Kept loaded for the life of the process: the icon's objects are its types.
      void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!handle) continue;
      IndicatorLibrary library{};
      if (find_symbol(handle, "app_indicator_new", library.make) &&
          find_symbol(handle, "app_indicator_set_status", library.set_status) &&
          find_symbol(handle, "app_indicator_set_menu", library.set_menu) &&
          find_symbol(handle, "app_indicator_set_title", library.set_title) &&
          find_symbol(handle, "app_indicator_set_icon_theme_path", library.set_icon_theme_path) &&
          find_symbol(handle, "app_indicator_set_icon_full", library.set_icon_full) &&
          find_symbol(handle, "app_indicator_set_secondary_activate_target",
                      library.set_secondary_activate_target)) {
        return library;
      }
      dlclose(handle);
    }
    return std::nullopt;
  }();
  return loaded ? &*loaded : nullptr;
}

// Pictures are written into the folder by name: it must be the user's own and closed to others,
// or another account could put links there that a picture is then written through.
bool private_folder(const std::string& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    return false;
  }
  return (info.st_mode & 077) == 0 || chmod(folder.c_str(), 0700) == 0;
}

// The tray host reads the icon from a file; the folder is the user's own, in the runtime folder
// that the session clears at logout.
std::optional<std::string> icon_folder() {
  const std::string parent =
      std::string(g_get_user_runtime_dir()) + "/" + std::string(service::app_identifier);
  const std::string folder = parent + "/tray";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::nullopt;
  if (!private_folder(parent) || !private_folder(folder)) return std::nullopt;
  return folder;
}

bool write_png(const IconImage& image, const std::string& path) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return false;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               image.width, image.height, image.width * 4,
                                               nullptr, nullptr);
  // Written beside and renamed, so the host never reads half a picture.
  const std::string partial = path + ".part";
  const bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (saved && g_rename(partial.c_str(), path.c_str()) == 0) return true;
  g_unlink(partial.c_str());
  return false;
}

}  // namespace

bool tray_library_available() { return load_library() != nullptr; }

GtkTray::~GtkTray() {
  if (indicator_) g_object_unref(indicator_);
  if (!icon_name_.empty()) g_unlink((icon_folder_ + "/" + icon_name_ + ".png").c_str());
}

std::optional<IconImage> GtkTray::default_icon() {
  const std::string path = std::string(packaged_resource_root) + "/icons/32x32.png";
  GdkPixbuf* loaded = gdk_pixbuf_new_from_resource(path.c_str(), nullptr);
  if (!loaded) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  IconImage image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
  }
  g_object_unref(pixbuf);
  return image;
}

std::expected<void, std::string> GtkTray::create_tray(const TraySpec& options) {
  library_ = load_library();
  if (!library_ || indicator_) return {};
  const auto folder = icon_folder();
  if (folder) icon_folder_ = *folder;
  indicator_ = library_->make(options.id.c_str(), "", IndicatorLibrary::category_application_status);
  if (!indicator_) return std::unexpected("the tray icon could not be made");
  if (!icon_folder_.empty()) library_->set_icon_theme_path(indicator_, icon_folder_.c_str());
  if (options.image) set_tray_image(*options.image);
  set_tray_tooltip(options.tooltip);
  set_tray_menu(options.menu);
  library_->set_status(indicator_, IndicatorLibrary::status_active);
  return {};
}

void GtkTray::set_tray_menu(MenuId menu) {
  GtkMenu* gtk_menu = menus_.gtk_menu(menu);
  if (!indicator_ || !gtk_menu) return;
  library_->set_menu(indicator_, gtk_menu);
  // The library reports no clicks on the icon; hosts open the menu on a left click, and a
  // middle click opens the window as the menu's first item does.
  if (GtkWidget* open = menus_.gtk_item(menu, "tray-open")) {
    library_->set_secondary_activate_target(indicator_, open);
  }
}

void GtkTray::set_tray_image(const IconImage& image) {
  if (!indicator_ || icon_folder_.empty()) return;
  // A new name each time: hosts cache pictures by name.
  const std::string name = "pelmor-tray-" + std::to_string(++icon_serial_);
  if (!write_png(image, icon_folder_ + "/" + name + ".png")) return;
  library_->set_icon_full(indicator_, name.c_str(), std::string(service::product_name).c_str());
  if (!icon_name_.empty()) g_unlink((icon_folder_ + "/" + icon_name_ + ".png").c_str());
  icon_name_ = name;
}

void GtkTray::set_tray_tooltip(std::string_view text) {
  // The library has no tooltip of its own; hosts show the item's title in its place.
  if (indicator_) library_->set_title(indicator_, std::string(text).c_str());
}

}  // namespace pelmor::shell::gtk
