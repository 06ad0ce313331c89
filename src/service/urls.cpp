/*
 * Picks the API base URL, either a PELMOR_API_URL override or the build-time origin plus "/_api",
 * and joins request targets to it, dropping the target's own "/_api" so the prefix is not doubled.
 */
#include "service/urls.h"

#include <cstdlib>

#include "service/endpoints.h"
#include "util/text.h"

namespace pelmor::service {

std::string api_base_url() {
  if (const char* value = std::getenv("PELMOR_API_URL"); value && util::is_valid_utf8(value)) {
    const auto trimmed = util::trim(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(service_origin()) + std::string(endpoints::api_prefix);
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string join_api_url(std::string_view base, std::string_view target) {
  const std::string stripped(strip_trailing_slashes(base));
  std::string_view rest = target;
  if (rest.size() > 4 && rest.starts_with(endpoints::api_prefix)) rest.remove_prefix(5);
  if (rest.empty()) return stripped;
  if (rest.front() == '/' || rest.front() == '?') return stripped + std::string(rest);
  return stripped + "/" + std::string(rest);
}

}  // namespace pelmor::service
