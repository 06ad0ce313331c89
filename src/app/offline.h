// The connectivity monitor and the offline page put in front of the app view while the service
// cannot be reached.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/app.h"
#include "shell/shell.h"

namespace pelmor::app {

inline constexpr std::chrono::milliseconds probe_time_limit{2000};

// True when any HTTP answer, whatever its status, comes back from a GET of the API base URL.
// A text that is not an http or https URL, or a transport failure, counts as unreachable.
// `time_limit` bounds both the connection and the whole request.
bool probe_service(const std::string& api_base,
                   std::chrono::milliseconds time_limit = probe_time_limit);

// Probes the service 2 s after start-up and then every 6 s plus the probe's own time, forever,
// and brings the offline page in or out on the main thread.
void start_connectivity_monitor(App& app);

// The web application thinks the service is down: probe once now, as the monitor would.
void probe_now(App& app);

// Main thread. Each runs only on a change of direction; while the splash is up nothing changes.
void go_offline(App& app);
void go_online(App& app);

// The offline page asks for another try: back online if the service answers, else the page is
// told that the try failed.
void retry_offline(App& app);

// The offline view may go anywhere but its retry address, which is the program's to handle.
shell::Navigation offline_navigation_policy(App& app, std::string_view url);

}  // namespace pelmor::app
