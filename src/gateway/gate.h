// The gate: a small HTTP server on the loopback interface from which the app view loads the
// web application's interface files and through which its page calls the service's API.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/connection.h"
#include "gateway/cookie_jar.h"
#include "util/random.h"

namespace pelmor::gateway {

// The gate's time and size limits. Tests shorten them; the program uses these values.
struct GateLimits {
  // Each wait for bytes of the request, the wait for its head included.
  std::chrono::milliseconds read_timeout{30'000};
  // Each wait to write to the page.
  std::chrono::milliseconds write_timeout{120'000};
  // The whole body of an API call, however it trickles in.
  std::chrono::milliseconds body_deadline{60'000};
  // Each stall while a request's body goes to the service.
  std::chrono::milliseconds service_write_timeout{120'000};
  // After an answer given without reading the body: how long and how much of the body is read
  // and thrown away so that the client reads the answer instead of a reset.
  std::chrono::milliseconds drain_time{1'000};
  std::size_t drain_bytes = 4 * 1024 * 1024;
  // Connections served at once (each has a worker), and connections waiting for their first
  // bytes without one. Beyond the first, a connection waits its turn; beyond the second, the
  // connection that has been silent longest is closed.
  std::size_t max_workers = 64;
  std::size_t max_waiting = 1024;
};

// Created once by start_gate and then only read, apart from the jar, which has its own mutex.
// The gate's workers share one copy; copies share the jar.
struct GateState {
  std::string origin;  // "http://127.0.0.1:{port}"
  std::string api_base;
  std::string secret;  // 64 lower-case hexadecimal characters
  std::string web_url;
  std::filesystem::path cookie_file;
  std::shared_ptr<SharedJar> jar;
  std::filesystem::path ui_dir;
  GateLimits limits;
};

// Fills a buffer with bytes from the system's random source, or says why it cannot.
using RandomSource = std::expected<void, std::string> (*)(unsigned char* bytes, std::size_t size);

// Where a gate keeps its cookies, which service it calls and where its secret comes from.
struct GateOptions {
  std::filesystem::path cookie_file;
  std::string api_base;
  RandomSource random_source = util::random_bytes;
  GateLimits limits;
};

// The options of the real program: the cookie file in the application data folder (or the
// current folder when there is none) and the API base URL of the environment.
GateOptions default_gate_options();

// Opens the listener on 127.0.0.1 with a port of the system's choosing, makes the secret,
// loads the jar and starts the accept thread, which runs for the life of the process.
// Nothing when the gate cannot start; the reason is then logged as "pelmor origin: ...".
std::shared_ptr<GateState> start_gate(const std::filesystem::path& ui_dir,
                                      std::string_view web_url);
std::shared_ptr<GateState> start_gate(const std::filesystem::path& ui_dir,
                                      std::string_view web_url, GateOptions options);

// Reads one request from an accepted connection, answers it and closes the connection.
// Errors are logged, never sent. With `if_ready`, a connection on which no byte has arrived yet
// is given back untouched instead of waited for.
std::optional<Socket> serve_connection(const GateState& state, Socket connection,
                                       bool if_ready = false);

// Answers a GET or HEAD for an interface file, with the single-page application's index.html
// for routes that name no file.
std::expected<void, std::string> serve_interface_file(const GateState& state,
                                                      const Socket& connection,
                                                      std::string_view target);

// The script that gives the app view's page the secret: it adds the secret to the page's API
// calls made with fetch, XMLHttpRequest and EventSource.
std::string gate_script(std::string_view secret);

}  // namespace pelmor::gateway
