#include "service/http_client.h"

#include <curl/curl.h>

namespace pelmor::service {

std::expected<void, std::string> ensure_http_client() {
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (ready != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(ready)));
  return {};
}

}  // namespace pelmor::service
