// The gate: a small HTTP server on the loopback interface from which the app view loads the
// web application's interface files and through which its page calls the service's API.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/connection.h"
#include "gateway/cookie_jar.h"
#include "util/random.h"

namespace pelmor::gateway {

// Created once by start_gate and then only read, apart from the jar, which has its own mutex.
// Every connection works on a copy; the copies share the jar.
struct GateState {
  std::string origin;  // "http://127.0.0.1:{port}"
  std::string api_base;
  std::string secret;  // 64 lower-case hexadecimal characters
  std::string web_url;
  std::filesystem::path cookie_file;
  std::shared_ptr<SharedJar> jar;
  std::filesystem::path ui_dir;
};

// Fills a buffer with bytes from the system's random source, or says why it cannot.
using RandomSource = std::expected<void, std::string> (*)(unsigned char* bytes, std::size_t size);

// Where a gate keeps its cookies, which service it calls and where its secret comes from.
struct GateOptions {
  std::filesystem::path cookie_file;
  std::string api_base;
  RandomSource random_source = util::random_bytes;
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
// Errors are logged, never sent.
void serve_connection(GateState state, Socket connection);

// Answers a GET or HEAD for an interface file, with the single-page application's index.html
// for routes that name no file.
std::expected<void, std::string> serve_interface_file(const GateState& state,
                                                      const Socket& connection,
                                                      std::string_view target);

// The script that gives the app view's page the secret: it adds the secret to the page's API
// calls made with fetch, XMLHttpRequest and EventSource.
std::string gate_script(std::string_view secret);

}  // namespace pelmor::gateway
