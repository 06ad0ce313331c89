// The invoke channel: page script's `core.invoke(name, args)` becomes an `Invocation` for the
// program, and the program's answer settles the page's promise.
//
// WebKit exposes the message handler to every frame and does not say which frame sent a
// message. Only the top frame's copy of the script below holds the per-run key, inside a
// closure, so a message without it (a sub-frame, or a page that posts by hand) is refused here.
#include <cstring>

#include "shell/gtk/gtk_shell.h"
#include "util/constant_time.h"
#include "util/settle_once.h"

namespace pelmor::shell::gtk {
namespace {

// Reads the whole text with its length: a NUL inside a page's string would end a C string
// early, and "computer_name\0anything" must not be taken for "computer_name".
std::string property_text(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (value && jsc_value_is_string(value)) {
    if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      if (data) text.assign(data, size);
      g_bytes_unref(bytes);
    }
  }
  if (value) g_object_unref(value);
  return text;
}

}  // namespace

std::string shell_page_script(std::string_view invoke_key) {
  std::string script = R"JS((function () {
  if (window.__PELMOR_SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.pelmor;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var key = "@KEY@";
  function invoke(command, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(new Error("The arguments could not be sent: " + e.message));
    }
    if (typeof text !== "string") text = "null";
    return post({ key: key, command: String(command), args: text }).then(
      function (json) { return json === undefined || json === "" ? null : JSON.parse(json); },
      function (e) {
        throw new Error(typeof e === "string" ? e : e && e.message ? e.message : String(e));
      });
  }
  function call(command) {
    return function () { return invoke(command, {}); };
  }
  var shell = {
    core: Object.freeze({ invoke: invoke }),
    window: Object.freeze({
      minimize: call("window_minimize"),
      toggleMaximize: call("window_toggle_maximize"),
      isMaximized: call("window_is_maximized"),
      close: call("window_close"),
      startDragging: call("window_start_drag")
    })
  };
  Object.defineProperty(window, "__PELMOR_SHELL__", {
    value: Object.freeze(shell), writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  script.replace(script.find("@KEY@"), 5, invoke_key);
  return script;
}

void GtkShell::on_invoke(std::function<void(const Invocation&, InvokeReply)> handler) {
  invoke_handler_ = std::move(handler);
}

void GtkShell::handle_invoke(ViewEntry& entry, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Without a key every message is refused: an empty key would equal the missing key of any
  // message a sub-frame or a hostile page posts by hand.
  if (invoke_key_.empty() || !jsc_value_is_object(message) ||
      !util::constant_time_equal(property_text(message, "key"), invoke_key_)) {
    webkit_script_message_reply_return_error_message(reply, "This page can't use the desktop.");
    return;
  }
  if (!invoke_handler_) {
    webkit_script_message_reply_return_error_message(reply, "The desktop is not ready.");
    return;
  }
  Invocation invocation;
  invocation.view_label = entry.label;
  const char* uri = webkit_web_view_get_uri(entry.view);
  invocation.page_url = uri ? uri : "";
  invocation.command = property_text(message, "command");
  invocation.args_json = property_text(message, "args");

  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  using Result = std::expected<std::string, std::string>;
  auto settle = [context, reply](Result result) {
    if (result) {
      // The page parses the JSON itself, so any JSON text goes back as one string.
      JSCValue* value = jsc_value_new_string(context, result->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  // A reply dropped without settling would leave the page's promise pending, so one whose last
  // copy goes unanswered settles with a refusal.
  auto handler = invoke_handler_;
  handler(invocation, util::settle_once<Result>(
                          std::move(settle), Result(std::unexpected("The desktop did not answer."))));
}

}  // namespace pelmor::shell::gtk
