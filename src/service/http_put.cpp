#include "service/http_put.h"

#include <algorithm>
#include <cstring>

#include "service/http_client.h"

namespace pelmor::service {
namespace {

// A body that can take long to send on a slow line: rather than a limit on the whole call,
// a transfer is given up only when it makes no progress for this long.
constexpr long connect_limit_secs = 30;
constexpr long stalled_limit_secs = 60;

struct Body {
  std::string_view rest;
};

std::size_t give_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t n = std::min(size * count, body.rest.size());
  std::memcpy(buffer, body.rest.data(), n);
  body.rest.remove_prefix(n);
  return n;
}

// The answer's body says nothing the caller uses; it is read and dropped.
std::size_t drop_answer(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const char* line) {
    curl_slist* longer = curl_slist_append(list, line);
    if (!longer) return false;
    list = longer;
    return true;
  }
};

}  // namespace

bool put_octet_stream(const std::string& url, std::string_view body) {
  // libcurl reads the URL as a C string: a NUL would send the project to a shorter URL than
  // the one given.
  if (url.find('\0') != std::string::npos || !ensure_http_client()) return false;
  const CurlHandle curl(curl_easy_init());
  if (!curl) return false;
  // "Accept:" and "Expect:" with nothing after the colon take away the headers libcurl would
  // add by itself; without Expect the body follows the head at once.
  HeaderList headers;
  if (!headers.add("content-type: application/octet-stream") || !headers.add("Accept:") ||
      !headers.add("Expect:")) {
    return false;
  }
  Body source{body};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, give_body);
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop_answer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_limit_secs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stalled_limit_secs);
  keep_sockets_from_children(c);
  trust_system_store(c);
  if (curl_easy_perform(c) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so as not to hand the project to a host the hub did not name;
  // a 3xx answer therefore means that the body was not stored.
  return status >= 200 && status < 300;
}

}  // namespace pelmor::service
