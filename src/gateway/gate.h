// The gate: a small HTTP server on the loopback interface from which the app view loads the
// web application's interface files and through which its page calls the service's API.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The rest of an interface file whose answer did not fit into the connection's socket at once.
struct FileInFlight {
  util::UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // Bytes of the request's body that were never read, to be drained once the answer has gone.
  std::uint64_t unread = 0;
};

// After an answer given without reading the whole body: how much more of the body is read and
// dropped, and until when, so that the client reads the answer rather than a reset.
struct Drain {
  std::uint64_t budget = 0;
  std::chrono::steady_clock::time_point deadline;
};

// A connection given back to the workers to wait without a thread: for the first bytes of its
// request; with `sending`, for room to send the rest of its answer; with `draining`, for the
// rest of a body that its answer did not need.
struct WaitingConnection {
  Socket connection;
  std::optional<FileInFlight> sending;
  std::optional<Drain> draining;
};

// Reads one request from an accepted connection, answers it and closes the connection.
// Errors are logged, never sent. With `if_ready`, a connection on which no byte has arrived yet
// is given back untouched instead of waited for. An answer whose file the page does not take
// as fast as it is sent is given back with the rest of the file to send.
std::optional<WaitingConnection> serve_connection(const GateState& state, Socket connection,
                                                  bool if_ready = false);

// Sends more of a file answer given back by serve_connection, as much as the socket takes
// now. Nothing when the answer is finished (or failed, which is logged); the connection again
// when its socket is full or the body it did not need is to be drained.
std::optional<WaitingConnection> continue_file_answer(const GateState& state,
                                                      WaitingConnection waiting);

// Reads and drops what has arrived of a draining connection's body; the connection again while
// more may come within the drain's budget and time, nothing once it is closed.
std::optional<WaitingConnection> continue_drain(WaitingConnection waiting);

// Answers a GET or HEAD for an interface file, with the single-page application's index.html
// for routes that name no file. When the socket fills before the file has gone, the rest is
// left in `rest` for the caller to send when the page has read on.
std::expected<void, std::string> serve_interface_file(const GateState& state,
                                                      const Socket& connection,
                                                      std::string_view target,
                                                      std::optional<FileInFlight>& rest);

// Sends as much of `file` as the socket (non-blocking by then) takes; true once all of it has
// gone.
std::expected<bool, std::string> send_file_part(const Socket& connection, FileInFlight& file);

// The script that gives the app view's page the secret: it adds the secret to the page's API
// calls made with fetch, XMLHttpRequest and EventSource.
std::string gate_script(std::string_view secret);

}  // namespace pelmor::gateway
