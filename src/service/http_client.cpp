#include "service/http_client.h"

#include <cstdlib>
#include <sys/socket.h>

namespace pelmor::service {
namespace {

// Nothing of the body is wanted: the status line already answered the question, so the first
// piece of body ends the transfer.
std::size_t refuse_body(char*, std::size_t, std::size_t, void*) { return 0; }

curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

std::expected<void, std::string> ensure_http_client() {
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (ready != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(ready)));
  return {};
}

void trust_system_store(CURL* curl) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  if (const char* folder = std::getenv("SSL_CERT_DIR"); folder && *folder) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, folder);
  }
}

void keep_sockets_from_children(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);
}

bool answers_http(const std::string& url, std::chrono::milliseconds time_limit) {
  if (!ensure_http_client()) return false;
  const CurlHandle curl(curl_easy_init());
  if (!curl) return false;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  keep_sockets_from_children(curl.get());
  trust_system_store(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(time_limit.count()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, refuse_body);
  curl_easy_perform(curl.get());
  // A status code is only known once an HTTP answer arrived; transport failures leave it 0.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status != 0;
}

}  // namespace pelmor::service
