#include "auth/claim.h"

#include <curl/curl.h>
#include <memory>

#include "gateway/cookie_jar.h"
#include "service/endpoints.h"
#include "service/http_client.h"
#include "service/urls.h"

namespace pelmor::auth {
namespace {

using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Only the status and the cookies matter: the first piece of body ends the transfer, so the
// claim ends as soon as the head has arrived.
std::size_t refuse_body(char*, std::size_t, std::size_t, void*) { return 0; }

// The headers of the final answer: interim answers and earlier hops do not count.
gateway::HeaderList answer_headers(CURL* curl) {
  gateway::HeaderList headers;
  curl_header* previous = nullptr;
  while (curl_header* header = curl_easy_nextheader(curl, CURLH_HEADER, -1, previous)) {
    headers.push_back({header->name, header->value});
    previous = header;
  }
  return headers;
}

}  // namespace

bool claim_session(const gateway::GateState& gate, std::string_view token,
                   std::chrono::milliseconds time_limit) {
  if (!service::ensure_http_client()) return false;
  const Curl curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  std::string target(service::endpoints::sign_in_claim);
  target += "?token=";
  target += token;
  const std::string url = service::join_api_url(gate.api_base, target);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, refuse_body);
  service::keep_sockets_from_children(curl.get());
  service::trust_system_store(curl.get());
  curl_easy_perform(curl.get());
  // A status is known once a head has arrived, whatever became of the body; transport
  // failures and the time limit before the head leave it 0.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) return false;
  gateway::store_set_cookies(gate, answer_headers(curl.get()));
  return status >= 200 && status <= 399;
}

std::string after_claim_address(std::string_view gate_origin, bool signed_in) {
  std::string address(service::strip_trailing_slashes(gate_origin));
  address += signed_in ? "/dashboard" : "/auth/signin?error=desktop";
  return address;
}

}  // namespace pelmor::auth
