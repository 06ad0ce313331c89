// The program's HTTP client: libcurl's process-wide set-up, shared by every subsystem that makes
// HTTP calls, and the small calls that need nothing more than a status line.
#pragma once

#include <chrono>
#include <curl/curl.h>
#include <expected>
#include <string>

namespace pelmor::service {

// Sets libcurl up once for the whole process; later calls only report the first outcome.
// Every caller runs it before its first transfer, since transfers run on many threads.
std::expected<void, std::string> ensure_http_client();

// Makes the transfer's connections close-on-exec, which libcurl does not do by itself: a
// command started while a call is open must not inherit the program's connection.
void keep_sockets_from_children(CURL* curl);

// True when a GET of `url` brings back any HTTP answer, whatever its status; a transport
// failure or no answer within `time_limit` (for the connection and the whole call) is false.
// Only http and https are spoken; redirects are not followed and the body is not read.
bool answers_http(const std::string& url, std::chrono::milliseconds time_limit);

}  // namespace pelmor::service
