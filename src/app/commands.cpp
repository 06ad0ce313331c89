#include "app/commands.h"

#include <boost/url/url.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/menu.h"
#include "app/notification_request.h"
#include "app/notify.h"
#include "app/runner.h"
#include "app/splash.h"
#include "app/tray.h"
#include "app/update.h"
#include "app/url_checks.h"
#include "app/windows.h"
#include "engine/build_state.h"
#include "runner/computer_name.h"
#include "util/settle_once.h"
#include "util/text.h"

namespace pelmor::app {
namespace {

using nlohmann::json;
using Reply = shell::InvokeReply;

constexpr std::string_view access_denied = "This page can't use the desktop.";
constexpr std::string_view unknown_command = "There is no such command.";
constexpr std::string_view internal_failure = "Something went wrong. Try again.";
constexpr std::string_view folder_unavailable = "That folder isn't available.";
constexpr std::string_view folder_not_opened = "Couldn't open that folder.";

// Argument texts are small objects; anything near these limits is not a real call.
constexpr std::size_t max_args_bytes = 1 << 20;
constexpr int max_args_depth = 32;

// Which pages may call a command.
enum class Access {
  // The program's own commands: the app and splash views, showing a packaged page or a page
  // of the local origins (the gate on any loopback port, the development server).
  program,
  // The title-bar actions: the same pages, and also a packaged page in the offline view,
  // whose caption buttons need them.
  window,
};

enum class ArgType { text, text_or_null, boolean_or_null, tray_apps };

struct Arg {
  std::string_view name;
  ArgType type;
  bool required;
};

using Run = std::function<void(App& app, const json& args, const Reply& reply)>;

struct Command {
  std::string_view name;
  Access access;
  std::vector<Arg> args;
  Run run;
};

void fulfil(const Reply& reply, const json& value) {
  reply(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void reject(const Reply& reply, std::string_view sentence) {
  reply(std::unexpected(std::string(sentence)));
}

// The gate serves on 127.0.0.1 with a port the system chose; the development server of the web
// application runs on localhost:3000. The URL is parsed, never compared by prefix, so that
// "http://127.0.0.1:80@evil.example/" (userinfo, host evil.example) does not pass. The port is
// compared as text: only the literal "3000" counts.
bool is_local_origin(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed || parsed->scheme() != "http" || parsed->has_userinfo()) return false;
  const auto host_type = parsed->host_type();
  const auto host = parsed->encoded_host();
  if (host_type == boost::urls::host_type::ipv4 && host == "127.0.0.1") return true;
  return host_type == boost::urls::host_type::name && host == "localhost" &&
         parsed->has_port() && parsed->port() == "3000";
}

bool page_may_call(Access access, const shell::Invocation& call) {
  const bool packaged = shell::is_packaged_page(call.page_url);
  if (call.view_label == "app" || call.view_label == "splash") {
    return packaged || is_local_origin(call.page_url);
  }
  return access == Access::window && packaged && call.view_label == "offline";
}

std::string argument_error(std::string_view command, std::string_view problem) {
  return "Invalid arguments for " + std::string(command) + ": " + std::string(problem) + ".";
}

// Looks at the brackets outside strings so that a hostile text is refused before a parser
// walks into it. Unbalanced text is left to the parser, which rejects it.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      if (--depth < 0) return true;
    }
  }
  return true;
}

bool has_text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

bool has_type(const json& value, ArgType type) {
  switch (type) {
    case ArgType::text: return value.is_string();
    case ArgType::text_or_null: return value.is_string() || value.is_null();
    case ArgType::boolean_or_null: return value.is_boolean() || value.is_null();
    case ArgType::tray_apps:
      if (!value.is_array()) return false;
      for (const auto& app : value) {
        if (!app.is_object() || !has_text_member(app, "id") || !has_text_member(app, "name")) {
          return false;
        }
      }
      return true;
  }
  return false;
}

std::string type_problem(const Arg& arg) {
  // Built by appending: g++ 12's optimiser warns falsely (-Wrestrict) about "`" + std::string.
  std::string name = "`";
  name.append(arg.name).append("`");
  switch (arg.type) {
    case ArgType::text: return name + " must be text";
    case ArgType::text_or_null: return name + " must be text or null";
    case ArgType::boolean_or_null: return name + " must be true, false or null";
    case ArgType::tray_apps:
      return name + " must be a list of apps, each with a text `id` and `name`";
  }
  return name + " has the wrong type";
}

std::expected<json, std::string> parse_args(const Command& command, std::string_view text) {
  const auto fail = [&](std::string_view problem) {
    return std::unexpected(argument_error(command.name, problem));
  };
  if (text.size() > max_args_bytes) return fail("the text is too large");
  if (!util::is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  if (!nesting_within(text, max_args_depth)) return fail("the text is nested too deeply");
  // A call without arguments may arrive as no text at all.
  json args = util::trim(text).empty() ? json::object() : json::parse(text, nullptr, false);
  if (args.is_discarded()) return fail("the text is not valid JSON");
  if (!args.is_object()) return fail("expected an object");
  for (const auto& arg : command.args) {
    const auto it = args.find(std::string(arg.name));
    if (it == args.end()) {
      if (arg.required) return fail("missing `" + std::string(arg.name) + "`");
    } else if (!has_type(*it, arg.type)) {
      return fail(type_problem(arg));
    }
  }
  return args;
}

// The desktop's opener takes URIs; every byte outside the unreserved set is escaped, so
// spaces, "%", "#" and "?" in folder names survive.
std::string file_uri(const std::filesystem::path& folder) {
  boost::urls::url uri;
  uri.set_scheme("file");
  uri.set_encoded_host("");
  uri.set_path(folder.native());
  return std::string(uri.buffer());
}

void reveal_build_folder(App& app, const json& args, const Reply& reply) {
  const auto text = args.at("path").get<std::string>();
  // A NUL would make the system check a shorter path than the one the page named.
  if (text.empty() || text.find('\0') != std::string::npos) {
    return reject(reply, folder_unavailable);
  }
  std::error_code error;
  const auto folder = std::filesystem::absolute(text, error);
  if (error || !std::filesystem::is_directory(folder, error)) {
    return reject(reply, folder_unavailable);
  }
  // The opener reports later; the main thread does not wait for the desktop.
  app.shell.open_external(file_uri(folder), [reply](bool opened) {
    if (!opened) return reject(reply, folder_not_opened);
    fulfil(reply, nullptr);
  });
}

void pick_build_folder(App& app, const json&, const Reply& reply) {
  app.shell.pick_folder("Choose a project folder", [reply](std::optional<std::string> folder) {
    if (!folder || util::trim(*folder).empty()) return fulfil(reply, nullptr);
    fulfil(reply, *folder);
  });
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"startup_ready", Access::program, {},
       [](App& app, const json&, const Reply& reply) {
         on_splash_ready(app);
         fulfil(reply, nullptr);
       }},
      {"notify_os", Access::program,
       {{"title", ArgType::text, true},
        {"body", ArgType::text, true},
        {"kind", ArgType::text_or_null, false},
        {"path", ArgType::text_or_null, false},
        {"force", ArgType::boolean_or_null, false}},
       [](App& app, const json& args, const Reply& reply) {
         notify_user(app, notification_request(args));
         fulfil(reply, nullptr);
       }},
      {"relaunch_to_update", Access::program, {},
       [](App& app, const json&, const Reply& reply) {
         apply_update(app);
         fulfil(reply, nullptr);
       }},
      {"open_app_menu", Access::program, {},
       [](App& app, const json&, const Reply& reply) {
         open_app_menu(app);
         fulfil(reply, nullptr);
       }},
      {"runner_enroll", Access::program, {{"token", ArgType::text, true}},
       [](App& app, const json& args, const Reply& reply) {
         const auto enrolled = enroll_runner(app, args.at("token").get<std::string>());
         if (!enrolled) return reject(reply, enrolled.error());
         fulfil(reply, nullptr);
       }},
      {"runner_stop", Access::program, {},
       [](App& app, const json&, const Reply& reply) {
         stop_builds(app);
         fulfil(reply, nullptr);
       }},
      {"runner_status", Access::program, {},
       [](App&, const json&, const Reply& reply) { fulfil(reply, engine::build_busy()); }},
      {"pick_build_folder", Access::program, {}, pick_build_folder},
      {"reveal_build_folder", Access::program, {{"path", ArgType::text, true}},
       reveal_build_folder},
      {"set_tray_apps", Access::program, {{"apps", ArgType::tray_apps, true}},
       [](App& app, const json& args, const Reply& reply) {
         std::vector<TrayApp> apps;
         for (const auto& entry : args.at("apps")) {
           apps.push_back({entry.at("id").get<std::string>(), entry.at("name").get<std::string>()});
         }
         set_tray_apps(app, apps);
         fulfil(reply, nullptr);
       }},
      {"computer_name", Access::program, {},
       [](App&, const json&, const Reply& reply) { fulfil(reply, runner::computer_name()); }},

      {"window_minimize", Access::window, {},
       [](App& app, const json&, const Reply& reply) {
         app.shell.minimize_window();
         fulfil(reply, nullptr);
       }},
      {"window_toggle_maximize", Access::window, {},
       [](App& app, const json&, const Reply& reply) {
         app.shell.toggle_maximize_window();
         fulfil(reply, nullptr);
       }},
      {"window_is_maximized", Access::window, {},
       [](App& app, const json&, const Reply& reply) {
         fulfil(reply, app.shell.is_window_maximized());
       }},
      {"window_close", Access::window, {},
       [](App& app, const json&, const Reply& reply) {
         // The title bar's close button closes to the tray, as the window's own does.
         handle_window_event(app, shell::WindowEvent::close_requested);
         fulfil(reply, nullptr);
       }},
      {"window_start_drag", Access::window, {},
       [](App& app, const json&, const Reply& reply) {
         app.shell.start_window_drag();
         fulfil(reply, nullptr);
       }},
  };
  return table;
}

const Command* find_command(std::string_view name) {
  for (const auto& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

void handle(App& app, const shell::Invocation& call, const Reply& reply) {
  const Command* command = find_command(call.command);
  // An unknown name is judged like the program's commands, so that a page outside the rules
  // learns nothing about which names exist.
  if (!page_may_call(command ? command->access : Access::program, call)) {
    return reject(reply, access_denied);
  }
  if (!command) return reject(reply, unknown_command);
  const auto args = parse_args(*command, call.args_json);
  if (!args) return reject(reply, args.error());
  command->run(app, *args, reply);
}

}  // namespace

void install_commands(App& app) {
  app.shell.on_invoke([&app](const shell::Invocation& call, shell::InvokeReply reply) {
    // Should a command fail after it answered, the second answer is dropped rather than handed
    // to the shell.
    const auto once = util::settle_once(std::move(reply));
    // The shell calls this from its own C callback, which no exception may cross.
    try {
      handle(app, call, once);
    } catch (const std::exception&) {
      reject(once, internal_failure);
    }
  });
}

}  // namespace pelmor::app
