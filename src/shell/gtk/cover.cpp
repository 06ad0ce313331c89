// The cover over the views of window `main`, drawn by GTK itself.
#include <cmath>
#include <cstdio>

#include "shell/gtk/gtk_shell.h"

namespace pelmor::shell::gtk {
namespace {

GdkPixbuf* load_packaged_image(const std::string& name) {
  const std::string path = std::string(packaged_resource_root) + "/" + name;
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), &error);
  if (!image) {
    // The cover still hides what is beneath it, in its colour alone.
    std::fprintf(stderr, "pelmor ui: the cover's image %s cannot be read: %s\n", name.c_str(),
                 error->message);
    g_error_free(error);
  }
  return image;
}

gboolean on_cover_draw(GtkWidget* area, cairo_t* cr, gpointer data) noexcept {
  auto* cover = static_cast<Cover*>(data);
  const CoverLook& look = cover->look;
  cairo_set_source_rgba(cr, look.background.r / 255.0, look.background.g / 255.0,
                        look.background.b / 255.0, look.background.a / 255.0);
  cairo_paint(cr);
  if (!cover->image || look.image_width <= 0 || look.image_height <= 0) return TRUE;

  // Scaled once per scale factor, in device pixels, so the image is as sharp as the page's.
  const int scale = gtk_widget_get_scale_factor(area);
  const int width = static_cast<int>(std::lround(look.image_width * scale));
  const int height = static_cast<int>(std::lround(look.image_height * scale));
  if (width <= 0 || height <= 0) return TRUE;
  if (!cover->scaled || cover->scaled_for != scale) {
    if (cover->scaled) g_object_unref(cover->scaled);
    cover->scaled = gdk_pixbuf_scale_simple(cover->image, width, height, GDK_INTERP_HYPER);
    cover->scaled_for = scale;
    if (!cover->scaled) return TRUE;
  }
  const double left =
      gtk_widget_get_allocated_width(area) / 2.0 + look.centre_dx - look.image_width / 2;
  const double top =
      gtk_widget_get_allocated_height(area) / 2.0 + look.centre_dy - look.image_height / 2;
  cairo_save(cr);
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  gdk_cairo_set_source_pixbuf(cr, cover->scaled, std::round(left * scale),
                              std::round(top * scale));
  cairo_paint(cr);
  cairo_restore(cr);
  return TRUE;
}

}  // namespace

Cover::~Cover() {
  if (scaled) g_object_unref(scaled);
  if (image) g_object_unref(image);
}

void GtkShell::cover_views(const CoverLook& look) {
  if (!overlay_) return;
  uncover_views();
  auto cover = std::make_unique<Cover>();
  cover->look = look;
  if (!look.image.empty()) cover->image = load_packaged_image(look.image);
  cover->area = gtk_drawing_area_new();
  g_signal_connect(cover->area, "draw", G_CALLBACK(on_cover_draw), cover.get());
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover->area);
  // A click on the title bar while the cover is up still reaches the page beneath.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), cover->area, TRUE);
  gtk_widget_show(cover->area);
  cover_ = std::move(cover);
}

void GtkShell::uncover_views() {
  if (!cover_) return;
  g_signal_handlers_disconnect_by_data(cover_->area, cover_.get());
  gtk_widget_destroy(cover_->area);
  cover_.reset();
}

}  // namespace pelmor::shell::gtk
