// The guard against a window that stays blank: on some GPU and driver combinations WebKit draws
// nothing at all. When the app view is on screen with its page loaded and still has not shown
// its first frame, the program starts again with the safe rendering settings and remembers
// them for every later start.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/app.h"

namespace pelmor::app {

// How long the app view may be on screen, its page loaded, without a first frame.
inline constexpr std::chrono::seconds first_paint_limit{10};
// How often the watch looks whether the view is still on screen and has drawn.
inline constexpr std::chrono::seconds paint_check_interval{1};

// The mark in the data folder that keeps the safe rendering settings on.
inline constexpr std::string_view safe_rendering_mark = "safe-rendering";

// WebKit reads these once per process, before its first view; each turns off a rendering path
// that leaves windows blank on some drivers.
inline constexpr const char* safe_rendering_variables[] = {"WEBKIT_DISABLE_DMABUF_RENDERER",
                                                           "WEBKIT_DISABLE_COMPOSITING_MODE"};

// Runs before the desktop layer starts: with the mark in `data_folder`, sets the safe rendering
// variables that the environment does not set already, and says so.
void apply_remembered_safe_rendering(const std::optional<std::filesystem::path>& data_folder);

// Whether this process renders with the safe settings: every safe rendering variable is set
// to something other than "0".
bool safe_rendering_in_use();

// The app view's milestones; the watch starts once it is both shown and loaded.
void note_app_view_shown(App& app);
void note_app_view_loaded(App& app);
void note_app_view_painted(App& app);

// Main thread, from the start of the watch every paint_check_interval until the view has drawn:
// decides whether the window is blank.
void check_first_paint(App& app);

}  // namespace pelmor::app
