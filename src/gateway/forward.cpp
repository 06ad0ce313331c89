#include "gateway/forward.h"

#include <array>
#include <chrono>
#include <curl/curl.h>
#include <memory>
#include <optional>

#include "gateway/gate.h"
#include "service/http_client.h"
#include "service/identity.h"
#include "service/urls.h"
#include "util/text.h"

namespace pelmor::gateway {
namespace {

constexpr long connect_timeout_seconds = 15;
// The service may hold an event stream open for a long time; only an hour without a single
// byte counts as a stalled answer.
constexpr long read_timeout_seconds = 3'600;
constexpr long chunk_size = 16'384;

// Headers that describe the page's own hop to the gate, that the web view adds for itself,
// or that the desktop sets with its own values.
constexpr std::array<std::string_view, 18> dropped_headers{
    "connection",     "keep-alive",      "proxy-authenticate",      "proxy-authorization",
    "te",             "trailers",        "transfer-encoding",       "upgrade",
    "host",           "content-length",  "cookie",                  "origin",
    "referer",        "accept-encoding", "x-pelmor-client",         "x-pelmor-client-version",
    "x-pelmor-client-os", "x-pelmor-origin",
};

constexpr std::array<std::string_view, 7> passed_back_headers{
    "content-type", "cache-control", "content-disposition", "accept-ranges",
    "last-modified", "etag", "x-request-id",
};

bool is_dropped(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  if (lower.starts_with("sec-fetch-") || lower.starts_with("sec-ch-")) return true;
  for (const auto dropped : dropped_headers) {
    if (lower == dropped) return true;
  }
  return false;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (util::iequals_ascii(header.name, name)) return true;
  }
  return false;
}

using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

class RequestHeaders {
 public:
  // libcurl reads "Name:" as "remove this header"; "Name;" is how it sends an empty value.
  void add(std::string_view name, std::string_view value) {
    std::string line(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    append(line);
  }
  // Stops libcurl from adding a header of its own that the page did not ask for.
  void suppress(std::string_view name) { append(std::string(name) + ":"); }
  curl_slist* get() const { return list_.get(); }

 private:
  void append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    static_cast<void>(list_.release());
    list_.reset(grown);
  }
  CurlList list_{nullptr, curl_slist_free_all};
};

// What has come back from the service so far, and what has gone out to the page.
struct Transfer {
  Transfer(const GateState& gate, const Socket& page) : state(gate), connection(page) {}

  const GateState& state;
  const Socket& connection;
  int status = 0;
  std::string reason;
  HeaderList headers;
  // A whole final head has arrived; interim (1xx) heads do not count, since no answer to the
  // request may follow them.
  bool head_complete = false;
  bool head_written = false;
  std::optional<std::string> page_error;
  // Sending the body: how much had gone when it last moved, and when.
  std::chrono::milliseconds write_timeout{0};
  curl_off_t sent = 0;
  std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();
  bool send_stalled = false;
};

// libcurl has no time limit for writing alone: a service that stops reading the body would
// hold the call for the whole read timeout. Called about once a second and on every transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t send_total, curl_off_t sent) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (sent != transfer.sent || sent >= send_total) {
    transfer.sent = sent;
    transfer.last_sent = now;
    return 0;
  }
  if (now - transfer.last_sent < transfer.write_timeout) return 0;
  transfer.send_stalled = true;
  return 1;
}

// libcurl hands every line of the answer's head here, interim (1xx) heads included: a new
// status line starts the head afresh.
void take_head_line(Transfer& transfer, std::string_view line) {
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer.headers.clear();
    transfer.head_complete = false;
    transfer.reason.clear();
    transfer.status = 0;
    auto rest = line.substr(std::min(line.size(), line.find(' ')));
    if (!rest.empty()) rest.remove_prefix(1);
    for (std::size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      transfer.status = transfer.status * 10 + (rest[i] - '0');
    }
    if (rest.size() > 4) transfer.reason = rest.substr(4);
  } else if (line.empty()) {
    transfer.head_complete = transfer.status >= 200;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.headers.push_back({std::string(util::trim(line.substr(0, colon))),
                                std::string(util::trim(line.substr(colon + 1)))});
  }
}

// Stores the answer's cookies, then writes the head: the service's status and reason and the
// first value of each header that the page may see. No length is given; the body ends when
// the gate closes the connection.
std::expected<void, std::string> write_head(Transfer& transfer) {
  transfer.head_written = true;
  store_set_cookies(transfer.state, transfer.headers);
  std::string head = "HTTP/1.1 " + std::to_string(transfer.status) + " " + transfer.reason +
                     "\r\nConnection: close\r\n";
  for (const auto name : passed_back_headers) {
    for (const auto& header : transfer.headers) {
      if (!util::iequals_ascii(header.name, name)) continue;
      head += std::string(name) + ": " + header.value + "\r\n";
      break;
    }
  }
  head += "\r\n";
  return write_all(transfer.connection, head);
}

std::size_t on_head_line(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    take_head_line(*static_cast<Transfer*>(user), std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    return 0;
  }
}

// Each piece of the body goes to the page as soon as libcurl has it, so an event stream flows
// through event by event. Returning less than was given makes libcurl stop the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    if (!transfer.head_written) {
      if (auto written = write_head(transfer); !written) {
        transfer.page_error = written.error();
        return 0;
      }
    }
    if (auto written = write_all(transfer.connection, std::string_view(data, size * count));
        !written) {
      transfer.page_error = written.error();
      return 0;
    }
    return size * count;
  } catch (const std::exception& error) {
    transfer.page_error = error.what();
    return 0;
  }
}

RequestHeaders outgoing_headers(const GateState& state, const HeaderList& headers,
                                bool sends_body) {
  RequestHeaders outgoing;
  for (const auto& header : headers) {
    if (!is_dropped(header.name)) outgoing.add(header.name, header.value);
  }
  {
    std::lock_guard lock(state.jar->mutex);
    if (auto cookies = cookie_header_value(state.jar->jar)) outgoing.add("Cookie", *cookies);
  }
  if (const auto origin = service::strip_trailing_slashes(state.web_url); !origin.empty()) {
    outgoing.add("Origin", origin);
  }
  outgoing.add("X-Pelmor-Client", "desktop");
  outgoing.add("X-Pelmor-Client-Version", service::version);
  outgoing.add("X-Pelmor-Client-OS", service::os_word);
  // A request sent through libcurl would otherwise gain an "Accept: */*", a form content type
  // and an "Expect: 100-continue" round trip that the page never asked for.
  if (sends_body && !has_header(headers, "content-type")) outgoing.suppress("Content-Type");
  if (!has_header(headers, "expect")) outgoing.suppress("Expect");
  if (!has_header(headers, "accept")) outgoing.suppress("Accept");
  return outgoing;
}

}  // namespace

std::expected<void, std::string> forward_api_request(const GateState& state,
                                                     const Socket& connection,
                                                     std::string_view method,
                                                     std::string_view target,
                                                     const HeaderList& headers,
                                                     const std::string& body) {
  Curl curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return write_simple_response(connection, 502, "text/plain",
                                 "Bad gateway: couldn't create an HTTP client");
  }
  CURL* handle = curl.get();
  const std::string url = service::join_api_url(state.api_base, target);
  const bool sends_body = method != "GET" && method != "HEAD" && !body.empty();
  const RequestHeaders outgoing = outgoing_headers(state, headers, sends_body);
  const std::string method_text(method);
  Transfer transfer(state, connection);
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  service::keep_sockets_from_children(handle);
  service::trust_system_store(handle);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, read_timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, chunk_size);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, outgoing.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_head_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (sends_body) {
    transfer.write_timeout = state.limits.service_write_timeout;
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  if (method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    if (sends_body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  const CURLcode result = curl_easy_perform(handle);
  if (transfer.page_error) return std::unexpected(*transfer.page_error);
  const std::string failure = transfer.send_stalled ? "sending the request timed out"
                              : error_text[0] != '\0' ? error_text
                                                      : curl_easy_strerror(result);
  if (result != CURLE_OK && !transfer.head_complete) {
    // The service never gave a whole head, so the page learns only that no answer came.
    return write_simple_response(connection, 502, "text/plain", "Bad gateway: " + failure);
  }
  if (!transfer.head_written) {
    if (auto written = write_head(transfer); !written) return written;
  }
  if (result != CURLE_OK) return std::unexpected("reading the service's answer failed: " + failure);
  return {};
}

}  // namespace pelmor::gateway
