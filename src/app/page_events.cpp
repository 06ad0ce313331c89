/*
 * Maps each PageEvent to its window event name and builds the dispatchEvent script for it, with or
 * without a JSON detail. The dispatch functions evaluate that script in the view labelled "app".
 */
#include "app/page_events.h"

namespace pelmor::app {

std::string_view page_event_name(PageEvent event) {
  switch (event) {
    case PageEvent::open_command_palette: return "pelmor:open-command-palette";
    case PageEvent::close_command_palette: return "pelmor:close-command-palette";
    case PageEvent::toggle_sidebar_collapsed: return "pelmor:toggle-sidebar-collapsed";
    case PageEvent::new_chat: return "pelmor:new-chat";
    case PageEvent::focus_composer: return "pelmor:focus-composer";
    case PageEvent::desktop_update: return "pelmor:desktop-update";
  }
  // Reached only for a value outside the enumerators, and gives an empty event name.
  return {};
}

std::string page_event_script(PageEvent event) {
  return "window.dispatchEvent(new Event('" + std::string(page_event_name(event)) + "'))";
}

// Invalid UTF-8 is replaced instead of raising an error, so building the script does not fail on
// such text. The dumped JSON is pasted in as the detail object literal.
std::string page_event_script(PageEvent event, const nlohmann::json& detail) {
  // ASCII-only output keeps U+2028 and U+2029 out of the script text, where older engines
  // read them as line ends inside a string literal.
  const auto detail_js = detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "window.dispatchEvent(new CustomEvent('" + std::string(page_event_name(event)) +
         "',{detail:" + detail_js + "}))";
}

void dispatch_page_event(shell::Shell& shell, PageEvent event) {
  shell.eval_script("app", page_event_script(event));
}

void dispatch_page_event(shell::Shell& shell, PageEvent event, const nlohmann::json& detail) {
  shell.eval_script("app", page_event_script(event, detail));
}

}  // namespace pelmor::app
