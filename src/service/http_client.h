// The program's HTTP client: libcurl's process-wide set-up, shared by every subsystem that makes
// HTTP calls, and the small calls that need nothing more than a status line.
#pragma once

#include <chrono>
#include <curl/curl.h>
#include <expected>
#include <memory>
#include <string>

namespace pelmor::service {

// Sets libcurl up once for the whole process; later calls only report the first outcome.
// Every caller runs it before its first transfer, since transfers run on many threads.
std::expected<void, std::string> ensure_http_client();

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Checks certificates against the system's trust store the way OpenSSL does for every other
// program: SSL_CERT_FILE and SSL_CERT_DIR name the store when set, else the system's own file
// and folder. libcurl would otherwise look only at the paths it was built with.
void trust_system_store(CURL* curl);

// Makes the transfer's connections close-on-exec, which libcurl does not do by itself: a
// command started while a call is open must not inherit the program's connection.
void keep_sockets_from_children(CURL* curl);

// True when a GET of `url` brings back any HTTP answer, whatever its status; a transport
// failure or no answer within `time_limit` (for the connection and the whole call) is false.
// Only http and https are spoken; redirects are not followed and the body is not read.
bool answers_http(const std::string& url, std::chrono::milliseconds time_limit);

}  // namespace pelmor::service
