// The window events the program dispatches into the web application. The page may listen for
// them; every name begins with "pelmor:".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace pelmor::app {

enum class PageEvent {
  open_command_palette,
  close_command_palette,
  toggle_sidebar_collapsed,
  new_chat,
  focus_composer,
  desktop_update,
};

std::string_view page_event_name(PageEvent event);

// "window.dispatchEvent(new Event('<name>'))": a plain event without detail.
std::string page_event_script(PageEvent event);

// The same with a CustomEvent whose detail is `detail`. Text in the detail that is not UTF-8
// reaches the page with U+FFFD in its place.
std::string page_event_script(PageEvent event, const nlohmann::json& detail);

// Evaluates the event's script in the app view; nothing happens when that view is missing.
void dispatch_page_event(shell::Shell& shell, PageEvent event);
void dispatch_page_event(shell::Shell& shell, PageEvent event, const nlohmann::json& detail);

}  // namespace pelmor::app
