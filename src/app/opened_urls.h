// Deep links and internal addresses that reach the program from outside its views: the desktop
// hands them over when the program is launched with one or while it runs.
#pragma once

#include <string_view>

#include "app/app.h"

namespace pelmor::app {

// `payload` is a JSON array of absolute URLs; anything else is ignored as a whole.
void handle_opened_urls(App& app, std::string_view payload);

}  // namespace pelmor::app
