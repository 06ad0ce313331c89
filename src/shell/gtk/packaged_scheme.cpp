// Serves the pages compiled into the program (a GResource) under the packaged scheme.
#include <gio/gio.h>

#include "shell/gtk/gtk_shell.h"

namespace pelmor::shell::gtk {
namespace {

const char* content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void on_packaged_request(WebKitURISchemeRequest* request, gpointer) noexcept {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = std::string(packaged_resource_root) + (raw_path ? raw_path : "/");
  // Only names compiled into the program resolve, so no path can reach the file system.
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   content_type(path));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_packaged_scheme(WebKitWebContext* context) {
  const std::string scheme(packaged_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_packaged_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Remote pages must not load or frame the program's own pages.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

}  // namespace pelmor::shell::gtk
